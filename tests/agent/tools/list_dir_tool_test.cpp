/*
 * Checks the folder listing from its parts up to the whole tool: the name comparison that sets the
 * order, the lines built for given entries, and full calls through the fixture's `run`. That
 * helper gives one string, `ok ` before a listing and `err ` before a failure, so each test
 * compares text. The files are real ones in the temporary workspace, as sizes, links and system
 * errors come from the file system.
 */
#include "agent/tools/list_dir_tool.h"

#include "file_tool_fixture.h"

#include <fmt/format.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

TEST(CompareEntryNames, orders_by_character_class_then_lower_case_then_upper_case_last)
{
    struct Case {
        char const* before;
        char const* after;
    };
    std::vector<Case> const cases = {
        { "_x", "1x" }, // punctuation before digits
        { "1x", "ax" }, // digits before letters
        { "a", "apple" }, // a prefix first
        { "apple", "Apple" }, // equal but for case: lower case first
        { "Apple", "ax" }, // case does not decide before the letters do
        { "file10", "file9" }, // digits compare as characters
        { "a b", "a1" }, // a space is punctuation
        { "z", "\xC3\xA9" }, // letters beyond ASCII compare by their bytes, after z
        { "\xC3\x89", "\xC3\xA9x" }, // É lower-cases to é
    };
    // Each pair is asked both ways round, since a sort needs the two answers to be opposite. Only
    // names that are equal in case as well are equivalent, so the order of a listing never depends
    // on the order the system returns.
    for (auto const& c : cases) {
        EXPECT_EQ(compare_entry_names(c.before, c.after), std::weak_ordering::less) << c.before << " < " << c.after;
        EXPECT_EQ(compare_entry_names(c.after, c.before), std::weak_ordering::greater) << c.after << " > " << c.before;
    }
    EXPECT_EQ(compare_entry_names("Same", "Same"), std::weak_ordering::equivalent);
}

class ListDirToolTest : public FileToolTest { };

TEST_F(ListDirToolTest, lists_folders_first_then_names_in_order_with_sizes)
{
    std::filesystem::create_directories(ws() / "b");
    // Created out of order, so the expected order can only come from sorting. The folder `b` leads
    // although the file `a` would sort before it.
    for (char const* name : { "file9", "ax", "Apple", "apple", "a", "1x", "_x", "file10" })
        write(ws() / name, "");
    write(ws() / "file9", "123");
    EXPECT_EQ(run(ListDirTool(), { { "path", "." } }),
        "ok b/\n_x (0 bytes)\n1x (0 bytes)\na (0 bytes)\napple (0 bytes)\nApple (0 bytes)\nax (0 bytes)\n"
        "file10 (0 bytes)\nfile9 (3 bytes)");
}

TEST_F(ListDirToolTest, without_a_path_it_lists_the_working_folder_and_an_empty_one_says_so)
{
    std::filesystem::create_directories(ws() / "sub");
    EXPECT_EQ(run(ListDirTool(), Json::object(), ws() / "sub"), "ok (empty directory)");
    // A null path acts like a missing one. No working folder is passed here, and the workspace
    // itself is listed.
    EXPECT_EQ(run(ListDirTool(), { { "path", nullptr } }), "ok sub/");
}

TEST_F(ListDirToolTest, shows_500_entries_and_counts_the_rest)
{
    // Three digits make name order equal number order: f000 to f499 are the 500 shown, and f500 is
    // the one left over.
    for (int i = 0; i < 501; ++i)
        write(ws() / "many" / fmt::format("f{:03}", i), "");
    auto result = run(ListDirTool(), { { "path", "many" } });
    EXPECT_TRUE(result.starts_with("ok f000 (0 bytes)\n")) << result.substr(0, 40);
    EXPECT_TRUE(result.ends_with("\nf499 (0 bytes)\n[1 more entries not shown]")) << result.substr(result.size() - 60);
}

TEST_F(ListDirToolTest, a_link_to_a_folder_is_an_entry_with_a_size_and_a_dangling_one_has_none)
{
    std::filesystem::create_directories(ws() / "real");
    std::filesystem::create_directory_symlink(ws() / "real", ws() / "link");
    std::filesystem::create_symlink(ws() / "nowhere", ws() / "dangling");
    struct stat info { };
    // The size of a folder differs between file systems, so it is read here instead of being
    // written into the expected text. `stat` on the target gives the size shown for the link,
    // which means the tool follows the link for its size but still sorts it among the files.
    ASSERT_EQ(::stat((ws() / "real").c_str(), &info), 0);
    EXPECT_EQ(run(ListDirTool(), Json::object()), fmt::format("ok real/\ndangling\nlink ({} bytes)", info.st_size));
}

TEST_F(ListDirToolTest, a_file_or_a_missing_folder_fails_with_the_system_texts)
{
    write(ws() / "a.txt", "x");
    // An existing file passes path resolution and fails only when it is opened as a folder; the
    // missing one already fails at `realpath`. The name of the call in each text shows how far it
    // got.
    EXPECT_EQ(run(ListDirTool(), { { "path", "a.txt" } }),
        "err ENOTDIR: not a directory, scandir '" + (ws() / "a.txt").string() + "'");
    EXPECT_EQ(run(ListDirTool(), { { "path", "gone" } }),
        "err ENOENT: no such file or directory, realpath '" + (ws() / "gone").string() + "'");
}

TEST_F(ListDirToolTest, entry_lines_give_the_name_alone_when_the_metadata_is_gone)
{
    write(ws() / "a.txt", "twelve bytes");
    std::vector<std::string> lines;
    // The pairs hold a name and whether it is a folder, and their order is kept. vanished.txt was
    // never written and plays a file deleted between listing and measuring. `src` does not exist
    // either, but a folder line needs no metadata.
    format_dir_entry_lines(ws().string(), { { "src", true }, { "a.txt", false }, { "vanished.txt", false } }, lines);
    EXPECT_EQ(lines, (std::vector<std::string> { "src/", "a.txt (12 bytes)", "vanished.txt" }));
}

TEST_F(ListDirToolTest, declares_its_schema_and_labels_calls_by_folder)
{
    ListDirTool tool;
    EXPECT_TRUE(tool.is_read_only());
    EXPECT_EQ(tool.parameters().dump(),
        R"({"properties":{"path":{"description":"Directory path (default: current working directory).","type":"string"}},"type":"object"})");
    // The label falls back to `.` for a missing or null path, and another type is shown as its
    // text, so 5 becomes "5".
    EXPECT_EQ(tool.summary_arg(Json::object()).value(), ".");
    EXPECT_EQ(tool.summary_arg({ { "path", nullptr } }).value(), ".");
    EXPECT_EQ(tool.summary_arg({ { "path", 5 } }).value(), "5");
}

} // namespace
