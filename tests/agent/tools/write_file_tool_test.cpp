/*
 * Checks that writing a file changes the intended file inside the workspace or nothing at all. The
 * tests enter at three depths: through the whole tool, straight at write_workspace_file, and at
 * open_workspace_entry followed by an action on the opened entry. The two deeper ways leave out
 * the tool's earlier path check, so they show what the write itself refuses when a link appears
 * after that check. Tests that expect a refusal mostly look at the disk as well as at the message,
 * since an error alone would not prove that nothing was touched.
 */
#include "agent/tools/write_file_tool.h"

#include "agent/tools/file_access.h"
#include "file_tool_fixture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

class WriteFileToolTest : public FileToolTest {
protected:
    // Calls the write without the tool around it, which stands in for a path that changed after
    // the tool had accepted it. The path is absolute here, so the expected messages quote it in
    // full.
    std::string write_directly(
        std::filesystem::path const& path, std::string_view content, CreateFile create = CreateFile::Yes) const
    {
        auto written = write_workspace_file(path.string(), content, ws().string(), create);
        return written ? "ok" : "err " + written.error().message;
    }
};

TEST_F(WriteFileToolTest, creates_missing_folders_and_reports_the_bytes_and_the_resolved_path)
{
    EXPECT_EQ(run(WriteFileTool(), { { "path", "a/b/c.txt" }, { "content", "hello" } }),
        "ok Wrote 5 bytes to " + (ws() / "a/b/c.txt").string());
    EXPECT_EQ(test_support::read_file_text(ws() / "a/b/c.txt"), "hello");
    // The content is one accented letter that takes two bytes in UTF-8. The report counts bytes,
    // not characters.
    EXPECT_EQ(run(WriteFileTool(), { { "path", "e.txt" }, { "content", "\xC3\xA9" } }),
        "ok Wrote 2 bytes to " + (ws() / "e.txt").string());
    // Leaving content out writes an empty file, although the schema lists it as required.
    EXPECT_EQ(
        run(WriteFileTool(), { { "path", "empty.txt" } }), "ok Wrote 0 bytes to " + (ws() / "empty.txt").string());
    EXPECT_EQ(test_support::read_file_text(ws() / "empty.txt"), "");
}

TEST_F(WriteFileToolTest, replaces_the_whole_content_of_an_existing_file)
{
    write(ws() / "a.txt", "a much longer old content\n");
    // The new text is shorter than the old, so any bytes left behind after "new" would show up in
    // the comparison.
    EXPECT_EQ(run(WriteFileTool(), { { "path", "a.txt" }, { "content", "new" } }),
        "ok Wrote 3 bytes to " + (ws() / "a.txt").string());
    EXPECT_EQ(test_support::read_file_text(ws() / "a.txt"), "new");
}

TEST_F(WriteFileToolTest, refusals_leave_everything_untouched)
{
    write(ws() / "file.txt", "x");
    EXPECT_EQ(run(WriteFileTool(), { { "path", "" }, { "content", "x" } }), "err path must not be empty.");
    EXPECT_EQ(run(WriteFileTool(), { { "path", "../outside/new.txt" }, { "content", "x" } }),
        "err path is outside the selected workspace: ../outside/new.txt");
    EXPECT_EQ(run(WriteFileTool(), { { "path", "config/.env" }, { "content", "x" } }),
        "err access to credential or private-key files is blocked: config/.env");
    auto not_a_folder = run(WriteFileTool(), { { "path", "file.txt/x/y.txt" }, { "content", "x" } });
    // The folder x cannot be made because file.txt is a regular file. Only the end of the message
    // is compared, which leaves the wording of the system error open but pins the folder that
    // failed.
    EXPECT_TRUE(not_a_folder.ends_with(", mkdir '" + (ws() / "file.txt/x").string() + "'")) << not_a_folder;
    // The credential refusal must come before the missing folders are made, or an empty config
    // would be left behind.
    EXPECT_FALSE(std::filesystem::exists(ws() / "config"));
    EXPECT_FALSE(std::filesystem::exists(outside() / "new.txt"));
}

TEST_F(WriteFileToolTest, a_dangling_link_to_outside_never_creates_its_target)
{
    std::filesystem::create_symlink(outside() / "planted.txt", ws() / "trap.txt");
    // The tool's path check refuses this one, and the message quotes the path as typed.
    EXPECT_EQ(run(WriteFileTool(), { { "path", "trap.txt" }, { "content", "x" } }),
        "err path escapes the selected workspace through a symlink: trap.txt");
    // The same link met at the open, as if it had been put there after the guard's check.
    EXPECT_EQ(write_directly(ws() / "trap.txt", "x"),
        "err path escapes the selected workspace through a symlink: " + (ws() / "trap.txt").string());
    EXPECT_FALSE(std::filesystem::exists(outside() / "planted.txt"));
}

TEST_F(WriteFileToolTest, a_link_swapped_in_after_the_check_cannot_send_the_write_outside)
{
    write(outside() / "victim.txt", "precious");
    std::filesystem::create_symlink(outside() / "victim.txt", ws() / "a.txt");
    EXPECT_EQ(write_directly(ws() / "a.txt", "x"),
        "err path escapes the selected workspace through a symlink: " + (ws() / "a.txt").string());
    // Refusing after the file had been opened with truncation would be too late, so the old
    // content has to be intact.
    EXPECT_EQ(test_support::read_file_text(outside() / "victim.txt"), "precious");

    // A folder above the file swapped for a link: the file created through it is taken back.
    std::filesystem::create_directory_symlink(outside(), ws() / "sub");
    EXPECT_EQ(write_directly(ws() / "sub/new.txt", "x"),
        "err path escapes the selected workspace through a symlink: " + (ws() / "sub/new.txt").string());
    EXPECT_FALSE(std::filesystem::exists(outside() / "new.txt"));
}

TEST_F(WriteFileToolTest, missing_folders_are_never_made_outside_while_their_parent_is_swapped_for_a_link)
{
    // "sub" and "swap" trade places over and over: one is a folder of the workspace, the
    // other a link to the folder outside. Each write makes the folders it lacks under "sub".
    std::filesystem::create_directories(ws() / "sub");
    std::filesystem::create_directory_symlink(outside(), ws() / "swap");
    // Counts the writes that were accepted, for the failure message only. How many succeed depends
    // on timing, so no number is expected.
    int written = 0;
    {
        // The inner block ends the swapper's lifetime before the outside folder is scanned.
        EntrySwapper swapper(ws(), "sub", "swap");
        for (int i = 0; i < 2000; ++i) {
            // A new number in each round means that x and y are missing again, so folders have to
            // be made 2000 times while the parent changes.
            auto path = fmt::format("sub/x{}/y/z.txt", i);
            if (run(WriteFileTool(), { { "path", path }, { "content", "x" } }).starts_with("ok "))
                ++written;
        }
        // Without a single swap the loop would have raced against nothing, and the test would pass
        // without showing anything.
        ASSERT_GT(swapper.swaps(), 0) << "the folders were never swapped";
    }

    std::vector<std::string> made;
    // Folders count as much as files here: a stray x5 with nothing in it is already a failure.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(outside()))
        made.push_back(entry.path().lexically_relative(outside()).string());
    EXPECT_TRUE(made.empty()) << made.size() << " made outside, the first " << made.front() << "; " << written
                              << " writes went through";
}

TEST_F(WriteFileToolTest, links_inside_the_workspace_are_written_through)
{
    write(ws() / "target.txt", "old");
    std::filesystem::create_symlink("target.txt", ws() / "link.txt");
    // A dangling link, but its target lies inside, so the write may create later.txt through it.
    std::filesystem::create_symlink(ws() / "later.txt", ws() / "pending.txt");
    EXPECT_EQ(run(WriteFileTool(), { { "path", "link.txt" }, { "content", "new" } }),
        "ok Wrote 3 bytes to " + (ws() / "link.txt").string());
    EXPECT_EQ(run(WriteFileTool(), { { "path", "pending.txt" }, { "content", "made" } }),
        "ok Wrote 4 bytes to " + (ws() / "pending.txt").string());
    // The link must survive. Replacing the name link.txt with a new file would also report 3 bytes
    // but would leave target.txt with its old content.
    EXPECT_TRUE(std::filesystem::is_symlink(ws() / "link.txt"));
    EXPECT_EQ(test_support::read_file_text(ws() / "target.txt"), "new");
    EXPECT_EQ(test_support::read_file_text(ws() / "later.txt"), "made");
}

TEST_F(WriteFileToolTest, a_link_at_the_end_counts_from_the_folder_that_holds_it)
{
    // "l" leads to "d/e", whose "f" names "../g": the file is d/g, as for any program.
    std::filesystem::create_directories(ws() / "d" / "e");
    std::filesystem::create_directory_symlink("d/e", ws() / "l");
    std::filesystem::create_symlink("../g", ws() / "d" / "e" / "f");
    EXPECT_EQ(run(WriteFileTool(), { { "path", "l/f" }, { "content", "through" } }),
        "ok Wrote 7 bytes to " + (ws() / "l/f").string());
    EXPECT_EQ(test_support::read_file_text(ws() / "d" / "g"), "through");
    // Folding "l/../g" as text would give g at the top of the workspace, so that file must not
    // appear.
    EXPECT_FALSE(std::filesystem::exists(ws() / "g"));
}

TEST_F(WriteFileToolTest, a_folder_swapped_for_a_link_to_a_credential_folder_is_refused)
{
    write(ws() / ".ssh" / "authorized_keys", "ssh-ed25519 KEEP");
    // As if "docs" had been a plain folder when the guard looked.
    std::filesystem::create_directory_symlink(".ssh", ws() / "docs");
    auto path = (ws() / "docs" / "authorized_keys").string();
    // The folder .ssh lies inside the workspace, so this is no escape. The path names no
    // credential folder either, and only the place the link really leads to can give the refusal.
    EXPECT_EQ(
        write_directly(path, "ssh-ed25519 EVIL"), "err access to credential or private-key files is blocked: " + path);
    EXPECT_EQ(test_support::read_file_text(ws() / ".ssh" / "authorized_keys"), "ssh-ed25519 KEEP");
}

TEST_F(WriteFileToolTest, a_fifo_or_a_folder_is_refused_without_waiting)
{
    // Opening a FIFO for writing normally waits until some reader opens it. There is none here, so
    // a blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((ws() / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directories(ws() / "dir");
    EXPECT_EQ(run(WriteFileTool(), { { "path", "pipe" }, { "content", "x" } }),
        "err not a regular file, open '" + (ws() / "pipe").string() + "'");
    EXPECT_EQ(run(WriteFileTool(), { { "path", "dir" }, { "content", "x" } }),
        "err EISDIR: illegal operation on a directory, open '" + (ws() / "dir").string() + "'");
    // "." is the workspace folder itself, and the message shows it without a trailing "/.".
    EXPECT_EQ(run(WriteFileTool(), { { "path", "." }, { "content", "x" } }),
        "err EISDIR: illegal operation on a directory, open '" + ws().string() + "'");
}

TEST_F(WriteFileToolTest, declares_its_schema_and_asks_for_consent)
{
    WriteFileTool tool;
    EXPECT_FALSE(tool.is_read_only());
    // Comparing the dumped text pins the descriptions and the order of the keys too, so any
    // rewording of the schema has to be repeated here.
    EXPECT_EQ(tool.parameters().dump(),
        R"({"properties":{"content":{"description":"Full file content to write.","type":"string"},)"
        R"("path":{"description":"Path to the file inside the selected workspace, relative to the working directory.","type":"string"}},)"
        R"("required":["path","content"],"type":"object"})");
    EXPECT_EQ(tool.summary_arg({ { "path", "a.txt" } }).value(), "a.txt");
}

} // namespace

// An opened entry holds a descriptor for the folder and the name of the file within it. A
// descriptor stays with its folder when that folder is renamed, so replacing or unlinking through
// the entry reaches "moved" and not whatever the path "sub" leads to by then.
TEST_F(WriteFileToolTest, an_opened_entry_acts_on_the_folder_it_judged_after_that_folder_is_swapped_for_a_link)
{
    write(ws() / "sub" / "f.txt", "inside");
    write(outside() / "f.txt", "outside");
    auto path = (ws() / "sub" / "f.txt").string();
    // The replacing round goes first, so that f.txt is still there for the removing round.
    for (bool remove : { false, true }) {
        auto entry = open_workspace_entry(path, ws().string());
        ASSERT_TRUE(entry) << entry.error().message;
        // The swap has to come after the entry is opened. Done before, the open itself would be
        // refused, as the second open further down shows.
        std::filesystem::rename(ws() / "sub", ws() / "moved");
        std::filesystem::create_directory_symlink(outside(), ws() / "sub");
        if (remove) {
            // unlinkat looks the name up in the held folder, so the file of the same name outside
            // is not the one removed.
            EXPECT_EQ(::unlinkat(entry->folder.get(), entry->name.c_str(), 0), 0);
            EXPECT_FALSE(std::filesystem::exists(ws() / "moved" / "f.txt"));
        } else {
            EXPECT_TRUE(replace_workspace_entry(*entry, path, "replaced"));
            EXPECT_EQ(test_support::read_file_text(ws() / "moved" / "f.txt"), "replaced");
        }
        EXPECT_EQ(test_support::read_file_text(outside() / "f.txt"), "outside");

        // Opened now, the folder is judged where the link leads.
        auto escaped = open_workspace_entry(path, ws().string());
        ASSERT_FALSE(escaped);
        EXPECT_EQ(escaped.error().message, "path escapes the selected workspace through a symlink: " + path);
        // This removes the link itself and not the folder it names. It must go before the rename,
        // because a folder cannot be renamed onto a link.
        std::filesystem::remove(ws() / "sub");
        std::filesystem::rename(ws() / "moved", ws() / "sub");
    }
}

// Opening follows a link at the end of the path and keeps the name it arrived at. Replacing later
// follows nothing: a link found at that name is refused.
TEST_F(WriteFileToolTest, an_entry_refuses_a_link_swapped_in_at_its_name_and_follows_one_inside_when_opened)
{
    write(ws() / "real.txt", "inside");
    write(outside() / "f.txt", "outside");
    std::filesystem::create_symlink(ws() / "real.txt", ws() / "link.txt");
    auto through_link = open_workspace_entry((ws() / "link.txt").string(), ws().string());
    ASSERT_TRUE(through_link);
    // The entry holds the target's name, so later steps act on real.txt and do not pass through
    // link.txt again.
    EXPECT_EQ(through_link->name, "real.txt");

    write(ws() / "plain.txt", "inside");
    auto entry = open_workspace_entry((ws() / "plain.txt").string(), ws().string());
    ASSERT_TRUE(entry);
    // The entry stays open while its file is exchanged for a link to the outside under the same
    // name. Its folder is unchanged, so the refusal must come from looking at the name again when
    // writing.
    std::filesystem::remove(ws() / "plain.txt");
    std::filesystem::create_symlink(outside() / "f.txt", ws() / "plain.txt");
    EXPECT_FALSE(replace_workspace_entry(*entry, (ws() / "plain.txt").string(), "x"));
    EXPECT_EQ(test_support::read_file_text(outside() / "f.txt"), "outside");
}
