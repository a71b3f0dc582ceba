/*
 * Covers the two steps that come before an upload: expanding the chosen paths into a list of
 * files, and keeping temporary files in the program's own folder. Selection walks folders, skips
 * symbolic links and reports through a print callback, which Lines records for comparison. The
 * temporary file functions build a unique name, create or append to a file and delete it again;
 * appending and deleting refuse paths outside that folder.
 */
#include "core/upload/temp_files.h"
#include "core/upload/upload_selection.h"
#include "core/upload/upload_sessions.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::upload;

namespace {

// The base class is built before root, which copies its path.
struct Folder : test_support::TempDir {
    std::filesystem::path root = path;
    Folder()
        : TempDir("selection")
    {
    }
    std::string file(std::string const& relative, std::string_view content = "x")
    {
        return write_file(relative, content);
    }
};

// The function returned by print holds a pointer to this object, so the object must stay in place
// for as long as the function may be called. Each line is copied into a string, because a view
// does not keep its text alive.
struct Lines {
    std::vector<std::string> lines;
    PrintLine print()
    {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

} // namespace

TEST(UploadSelection, folders_expand_depth_first_in_code_point_order_and_skip_links)
{
    Folder folder;
    // Upper case sorts before lower case by code point: B is 66, a is 97 and b is 98. So B.txt
    // comes first, then the contents of the folder a in its place, then b.txt.
    folder.file("Docs/b.txt");
    folder.file("Docs/a/x.txt");
    folder.file("Docs/B.txt");
    auto single = folder.file("report.pdf");
    // One link lies inside a chosen folder and the other is chosen directly; both are skipped,
    // although their targets exist.
    std::filesystem::create_symlink(folder.root / "Docs" / "a", folder.root / "Docs" / "c-link");
    std::filesystem::create_symlink(single, folder.root / "chosen-link");
    Lines lines;
    auto docs = (folder.root / "Docs").string();
    auto prepared
        = prepare_upload_selection({ docs, single, (folder.root / "chosen-link").string(), single }, lines.print());
    ASSERT_TRUE(prepared) << prepared.error().message;
    // The second value is the path to show the server, beginning with the name of the chosen
    // folder, or just the file name for a single file. The file chosen twice appears twice, so the
    // selection does not remove duplicates.
    std::vector<PreparedUploadFile> expected {
        { docs + "/B.txt", "Docs/B.txt" },
        { docs + "/a/x.txt", "Docs/a/x.txt" },
        { docs + "/b.txt", "Docs/b.txt" },
        { single, "report.pdf" },
        { single, "report.pdf" },
    };
    EXPECT_EQ(*prepared, expected);
    // Only the chosen folder is announced, not its subfolder, and the messages follow the order of
    // the walk.
    EXPECT_EQ(lines.lines,
        (std::vector<std::string> { "📁 Expanding directory for upload: " + docs,
            "⚠️ Skipping symlink during upload preparation: " + docs + "/c-link",
            "⚠️ Skipping symlink during upload preparation: " + (folder.root / "chosen-link").string() }));
}

TEST(UploadSelection, nothing_to_send_or_a_missing_path_fails_the_whole_selection)
{
    Folder folder;
    std::filesystem::create_directories(folder.root / "empty");
    std::filesystem::create_symlink(folder.root / "empty", folder.root / "link");
    Lines lines;
    // Neither path is an error by itself: the folder is empty and the link is skipped. The failure
    // comes from the empty list that remains.
    auto none = prepare_upload_selection(
        { (folder.root / "empty").string(), (folder.root / "link").string() }, lines.print());
    EXPECT_EQ(none.error().message, "No files found in the selected items");
    auto missing = (folder.root / "missing").string();
    // The good file comes first but is not returned, so a caller never gets part of a selection.
    auto failed = prepare_upload_selection({ folder.file("a.txt"), missing }, lines.print());
    EXPECT_EQ(failed.error().message, "Failed to access " + missing + ": " + os_error_text(ENOENT));
}

TEST(TempFiles, new_files_get_the_prefix_a_uuid_and_the_last_component_only)
{
    struct Case {
        char const* given;
        char const* fallback;
        char const* base;
    };
    // Only what follows the last slash is used. An empty result or ".." gives way to the fallback,
    // and where that is empty as well, nothing follows the underscore.
    Case const cases[] = {
        { "photo.png", "upload.bin", "photo.png" },
        { "/home/user/Pictures/photo.png", "upload.bin", "photo.png" },
        { "../../photo.png", "upload.bin", "photo.png" },
        { "", "upload.bin", "upload.bin" },
        { "..", "upload.bin", "upload.bin" },
        { "a/", "", "" },
    };
    for (auto const& test : cases) {
        auto name = temp_file_name(test.given, test.fallback);
        ASSERT_TRUE(name.starts_with(TEMP_FILE_PREFIX)) << name;
        // A UUID in text form has 36 characters and the underscore makes 37, so photo.png leaves
        // 37 + 9 = 46 after the prefix.
        auto rest = name.substr(TEMP_FILE_PREFIX.size());
        ASSERT_EQ(rest.size(), 37 + std::string_view(test.base).size()) << name;
        EXPECT_EQ(rest[36], '_');
        EXPECT_EQ(rest.substr(37), test.base) << test.given;
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
    // Equal arguments still give different names, since the UUID is new for each call.
    EXPECT_NE(temp_file_name("a", ""), temp_file_name("a", ""));
}

TEST(TempFiles, create_append_and_clean_up_stay_inside_the_programs_temporary_folder)
{
    uint8_t const png[] = { 137, 80, 78, 71 };
    auto made = create_temp_file("photo.png", png);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(inside_program_temp_folder(*made));
    EXPECT_EQ(std::filesystem::file_size(*made), 4u);

    auto empty = create_empty_temp_file("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->ends_with("_"));
    // This file does not exist yet: the first append creates it, and the second adds after the
    // bytes already there.
    auto appended = std::filesystem::path(*made).parent_path() / "later.bin";
    uint8_t const one[] = { 1, 2 };
    uint8_t const two[] = { 3 };
    ASSERT_TRUE(append_to_temp_file(appended.string(), one));
    ASSERT_TRUE(append_to_temp_file(appended.string(), two));
    EXPECT_EQ(test_support::read_file_text(appended), std::string("\x01\x02\x03", 3));

    Folder outside;
    auto victim = outside.file("keep.txt", "keep");
    // This path begins in the program's folder and leaves it through "..", so comparing only the
    // leading text would let it pass.
    auto escaping = (std::filesystem::path(*made).parent_path() / ".." / outside.root.filename() / "keep.txt").string();
    for (auto const& path : { victim, escaping }) {
        EXPECT_FALSE(append_to_temp_file(path, one)) << path;
        EXPECT_FALSE(cleanup_temp_file(path)) << path;
    }
    // The unchanged size shows that nothing was appended, and that the file is still there.
    EXPECT_EQ(std::filesystem::file_size(victim), 4u);

    // A file that has lost its write permission must still be removable. Deleting it a second time
    // is reported as an error and not taken as done.
    std::filesystem::permissions(*made, std::filesystem::perms::owner_read);
    EXPECT_TRUE(cleanup_temp_file(*made));
    auto again = cleanup_temp_file(*made);
    EXPECT_EQ(again.error().message, "Failed to cleanup temp file: " + os_error_text(ENOENT));
    (void)cleanup_temp_file(*empty);
    (void)cleanup_temp_file(appended.string());
}
