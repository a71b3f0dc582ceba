#include "agent/tools/file_access.h"

#include "agent/tools/edit_file_tool.h"
#include "agent/tools/read_file_tool.h"
#include "agent/tools/write_file_tool.h"
#include "file_tool_fixture.h"

#include <memory>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

class FileAccessTest : public FileToolTest { };

TEST_F(FileAccessTest, a_hard_link_to_an_outside_file_is_neither_read_nor_written)
{
    struct Case {
        char const* outside_name;
        std::shared_ptr<FileTool> tool;
        Json arguments;
    };
    std::vector<Case> const cases = {
        { "authorized_keys", std::make_shared<WriteFileTool>(),
            { { "path", "notes.txt" }, { "content", "ssh-ed25519 EVIL" } } },
        { "authorized_keys", std::make_shared<EditFileTool>(),
            { { "path", "notes.txt" }, { "old_string", "ssh-ed25519 KEEP" }, { "new_string", "ssh-ed25519 EVIL" } } },
        // An edit that fails to match must not tell what the file holds either.
        { ".env", std::make_shared<EditFileTool>(),
            { { "path", "notes.txt" }, { "old_string", "TOKEN=guess" }, { "new_string", "x" } } },
        { ".env", std::make_shared<ReadFileTool>(), { { "path", "notes.txt" } } },
    };
    std::string const original = "ssh-ed25519 KEEP\nTOKEN=secret\n";
    for (auto const& c : cases) {
        auto victim = outside() / c.outside_name;
        write(victim, original);
        std::filesystem::remove(ws() / "notes.txt");
        std::filesystem::create_hard_link(victim, ws() / "notes.txt");

        EXPECT_EQ(run(*c.tool, c.arguments),
            "err access to a file with more than one hard link is blocked (another of its names may lie outside "
            "the selected workspace): "
                + (ws() / "notes.txt").string())
            << c.tool->name() << " " << c.arguments.dump();
        EXPECT_EQ(test_support::read_file_text(victim), original) << c.tool->name();
    }

    // Once the name is the file's only one again, the tools work on it as on any file.
    std::filesystem::remove(outside() / "authorized_keys");
    std::filesystem::remove(outside() / ".env");
    EXPECT_TRUE(run(ReadFileTool(), { { "path", "notes.txt" } }).starts_with("ok      1\tssh-ed25519 KEEP"));
    EXPECT_EQ(run(WriteFileTool(), { { "path", "notes.txt" }, { "content", "mine" } }),
        "ok Wrote 4 bytes to " + (ws() / "notes.txt").string());
}

TEST_F(FileAccessTest, a_read_or_an_edit_never_reaches_an_outside_file_while_its_folder_is_swapped_for_a_link)
{
    // "sub" and "swap" trade places over and over: one is a folder of the workspace, the
    // other a link to the folder outside, which holds a file of the same name.
    write(ws() / "sub" / "f.txt", "inside");
    write(outside() / "f.txt", "SECRET");
    std::filesystem::create_directory_symlink(outside(), ws() / "swap");
    struct Case {
        std::shared_ptr<FileTool> tool;
        Json arguments;
    };
    std::vector<Case> const cases = {
        { std::make_shared<ReadFileTool>(), { { "path", "sub/f.txt" } } },
        // A match in the outside file would carry its bytes into the workspace's.
        { std::make_shared<EditFileTool>(),
            { { "path", "sub/f.txt" }, { "old_string", "SECRET" }, { "new_string", "LEAKED" } } },
    };
    for (auto const& c : cases) {
        int reached = 0;
        {
            EntrySwapper swapper(ws(), "sub", "swap");
            for (int i = 0; i < 2000; ++i) {
                auto outcome = run(*c.tool, c.arguments);
                if (outcome.find("SECRET") != std::string::npos || outcome.starts_with("ok Replaced"))
                    ++reached;
            }
            ASSERT_GT(swapper.swaps(), 0) << "the folders were never swapped";
        }
        EXPECT_EQ(reached, 0) << c.tool->name() << " reached the outside file";
        auto inside = std::filesystem::is_symlink(ws() / "sub") ? ws() / "swap" : ws() / "sub";
        EXPECT_EQ(test_support::read_file_text(inside / "f.txt"), "inside") << c.tool->name();
        EXPECT_EQ(test_support::read_file_text(outside() / "f.txt"), "SECRET") << c.tool->name();
    }
}

} // namespace
