/*
 * Runs the file picker, the collection of dropped paths and the saving of embedded files against
 * real folders on disk. Each test that needs files builds its tree through Folder and compares
 * results as JSON text or error messages, so key order and wording are checked too. The picker
 * reads one directory level, while drop collection walks whole trees under limits. Embedded files
 * take their name from a base64 header, get a folder of their own and are then handed to an opener
 * that the test supplies.
 */
#include "core/upload/embedded_files.h"
#include "core/upload/file_browsing.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::upload;

namespace {

// The base class is built before the members, so root can copy its path. Tests build their trees
// under root and need not clean up after themselves.
struct Folder : test_support::TempDir {
    std::filesystem::path root = path;
    Folder()
        : TempDir("browse")
    {
    }
    ~Folder()
    {
        // This destructor runs before the one of TempDir, so a folder that a test closed with mode
        // 0 is accessible again by then. The error code overload matters because most tests have
        // no such folder, and an exception leaving a destructor would end the program.
        std::error_code ignored;
        std::filesystem::permissions(root / "closed", std::filesystem::perms::owner_all, ignored);
    }
    std::string file(std::string const& relative, std::string_view content = "x")
    {
        return write_file(relative, content);
    }
    std::string dir(std::string const& relative)
    {
        // Creates missing parents as well and accepts a folder that already exists.
        std::filesystem::create_directories(root / relative);
        return (root / relative).string();
    }
};

// Encodes with the standard alphabet and padding. Three bytes form 24 bits, which are cut into
// four groups of 6. A single "a" is 0x61: its top six bits are 24, giving Y, the remaining bits
// filled with zeros are 16, giving Q, and padding makes it "YQ==".
std::string base64(std::string_view text)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Adding to i instead of subtracting from the size keeps a text shorter than two bytes from
    // wrapping the unsigned value.
    for (; i + 2 < text.size(); i += 3) {
        // The casts matter for bytes such as 0xff: where char is signed, they would otherwise
        // spread ones over the higher bits.
        uint32_t n = uint8_t(text[i]) << 16 | uint8_t(text[i + 1]) << 8 | uint8_t(text[i + 2]);
        for (int shift : { 18, 12, 6, 0 })
            out += ALPHABET[n >> shift & 63];
    }
    // One byte left over gives two characters and two padding signs, and two bytes give three and
    // one.
    if (i + 1 == text.size()) {
        uint32_t n = uint8_t(text[i]) << 16;
        out += std::string { ALPHABET[n >> 18 & 63], ALPHABET[n >> 12 & 63], '=', '=' };
    } else if (i + 2 == text.size()) {
        uint32_t n = uint8_t(text[i]) << 16 | uint8_t(text[i + 1]) << 8;
        out += std::string { ALPHABET[n >> 18 & 63], ALPHABET[n >> 12 & 63], ALPHABET[n >> 6 & 63], '=' };
    }
    return out;
}

std::vector<std::string> names(OrderedJson const& entries)
{
    std::vector<std::string> list;
    for (auto const& entry : entries)
        list.push_back(entry["name"]);
    return list;
}

} // namespace

TEST(Picker, roots_list_the_user_folders_that_exist_then_the_root)
{
    Folder folder;
    // The second place does not exist and the third is a file, so both drop out. The last one
    // keeps its kind although it moves up to index 1, so the kind belongs to the place and not to
    // its position in the result.
    PickerPlaces places { folder.dir("me"), folder.root / "missing", folder.file("not-a-folder"),
        folder.dir("Downloads") };
    auto roots = picker_roots(places);
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0].dump(),
        OrderedJson({ { "name", "me" }, { "path", places.home.string() }, { "kind", "home" } }).dump());
    EXPECT_EQ(roots[1]["kind"], "downloads");
    EXPECT_EQ(roots[2].dump(), R"({"name":"/","path":"/","kind":"drive"})");
}

TEST(Picker, listings_put_folders_first_and_order_by_lower_case_names)
{
    Folder folder;
    folder.dir("list/b");
    folder.dir("list/A");
    folder.file("list/a.txt", "12345");
    folder.file("list/B.txt");
    folder.file("list/.env");
    // A link to nothing is left out of the listing without an error, whereas the link to a folder
    // below is listed as a folder.
    std::filesystem::create_symlink(folder.root / "nowhere", folder.root / "list" / "dangling");
    std::filesystem::create_directory_symlink(folder.root / "list" / "b", folder.root / "list" / "c-link");
    // The trailing slash stays in the reported path, yet the parent is still the folder above and
    // entry paths get no second slash.
    auto path = (folder.root / "list").string() + "/";
    auto listing = list_directory(path);
    ASSERT_TRUE(listing) << listing.error().message;
    EXPECT_EQ((*listing)["path"], path);
    EXPECT_EQ((*listing)["parent"], folder.root.string());
    // Folders come first, then files, each group compared without regard to case. Hidden files are
    // included, and ".env" leads the files because a dot sorts before letters.
    EXPECT_EQ(
        names((*listing)["entries"]), (std::vector<std::string> { "A", "b", "c-link", ".env", "a.txt", "B.txt" }));
    auto const& link = (*listing)["entries"][2];
    EXPECT_EQ(link.dump(),
        OrderedJson({ { "name", "c-link" }, { "path", path + "c-link" }, { "is_dir", true }, { "size", nullptr },
                        { "hidden", false } })
            .dump());
    EXPECT_EQ((*listing)["entries"][3]["hidden"], true);
    EXPECT_EQ((*listing)["entries"][4]["size"], 5);

    // The root has nothing above it, so its parent is null and not the root again.
    EXPECT_TRUE((*list_directory("/"))["parent"].is_null());
    auto file = folder.file("f.txt");
    EXPECT_EQ(list_directory(file).error().message, file + " is not a directory");
    auto missing = (folder.root / "missing").string();
    EXPECT_EQ(list_directory(missing).error().message, "Cannot access " + missing + ": " + os_error_text(ENOENT));
    // The superuser can read a folder whatever its mode, so the refusal can be provoked only as
    // another user. The text also differs: "Cannot access" is for a path that cannot be looked up,
    // "Cannot read" for a folder that cannot be opened.
    if (::geteuid() != 0) {
        auto closed = folder.dir("closed");
        ::chmod(closed.c_str(), 0);
        EXPECT_EQ(list_directory(closed).error().message, "Cannot read " + closed + ": " + os_error_text(EACCES));
    }
}

TEST(DropPaths, the_limits_bound_the_walk_with_their_texts)
{
    Folder folder;
    auto docs = folder.dir("Docs");
    folder.file("Docs/a.txt", "aa");
    folder.file("Docs/img/notes.md", "nnn");
    auto four = folder.dir("four");
    for (auto name : { "1", "2", "3", "4" })
        folder.file(std::string("four/") + name, "x");

    // The limits are, in order, files, total bytes and entries. A zero is refused even with
    // nothing selected, while an empty selection under valid limits gives an empty list.
    EXPECT_EQ(collect_drop_paths({}, { 0, 1, 1 }).error().message, "FILE_COLLECTION_LIMIT: invalid collection limits");
    EXPECT_TRUE(collect_drop_paths({}, { 1, 1, 1 })->empty());
    // Repeated paths count separately here: three selections exceed two, although they all name
    // one folder.
    EXPECT_EQ(collect_drop_paths({ docs, docs, docs }, { 9, 99, 2 }).error().message,
        "FILE_COLLECTION_LIMIT: too many selected entries");
    // The chosen folder counts as an entry beside its four files, so 5 is just enough and 4 fails.
    EXPECT_EQ(collect_drop_paths({ four }, { 9, 99, 5 })->size(), 4u);
    EXPECT_EQ(collect_drop_paths({ four }, { 9, 99, 4 }).error().message,
        "FILE_COLLECTION_LIMIT: too many discovered entries");
    EXPECT_EQ(collect_drop_paths({ four }, { 3, 99, 9 }).error().message,
        "FILE_COLLECTION_LIMIT: attachment folder too large");
    // Four files of one byte each may reach the byte limit of 4 exactly; only going over it fails.
    EXPECT_EQ(collect_drop_paths({ four }, { 9, 4, 9 })->size(), 4u);
    EXPECT_EQ(collect_drop_paths({ four }, { 9, 3, 9 }).error().message,
        "FILE_COLLECTION_LIMIT: attachment folder too large");

    // Docs is given twice and its subfolder once more, yet each file appears a single time.
    auto files = collect_drop_paths({ docs, docs + "/img", docs }, { 9, 99, 99 });
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].dump(),
        OrderedJson({ { "path", docs + "/a.txt" }, { "relativePath", "Docs/a.txt" }, { "size", 2 } }).dump());
    // The subfolder was given itself, so its files keep its own name.
    EXPECT_EQ((*files)[1]["relativePath"], "img/notes.md");

    // The link leads back to a folder that contains Docs, so following it forms a loop. The walk
    // still ends and reports each file once: two under Docs plus the four of the folder "four",
    // now reached through the link.
    std::filesystem::create_directory_symlink(folder.root, folder.root / "Docs" / "up");
    EXPECT_EQ(collect_drop_paths({ docs }, { 99, 9999, 99 })->size(), 6u);
    // Unlike the picker, which leaves such a link out, the collection fails as a whole.
    std::filesystem::create_symlink(folder.root / "nowhere", folder.root / "Docs" / "dangling");
    auto dangling = collect_drop_paths({ docs }, { 99, 9999, 99 });
    EXPECT_EQ(dangling.error().message, "Cannot access " + docs + "/dangling: " + os_error_text(ENOENT));
    // Starting at the root shows that the entry limit stops the walk early, before the disk is
    // read through.
    auto root = collect_drop_paths({ "/" }, { 1, 1, 1 });
    EXPECT_EQ(root.error().message, "FILE_COLLECTION_LIMIT: too many discovered entries");
}

TEST(EmbeddedFiles, names_are_cleaned_and_refused_with_short_codes)
{
    struct Case {
        std::string name;
        char const* result;
    };
    // Both kinds of slash separate folders. The extension is lowered while the rest keeps its
    // case, characters such as < and ? are dropped, and a stem of only dots and spaces becomes
    // "file". "noextension" has no dot and is a bad name; "ends." has one, so its empty extension
    // is an unsupported type.
    Case const cases[] = {
        { "C:\\Users\\me\\Report.PDF", "Report.pdf" },
        { "/home/me/notes.TXT ", "notes.txt" },
        { ".pdf", "file.pdf" },
        { " .. .png", "file.png" },
        { "a<b>:c?.txt", "abc.txt" },
        { std::string(150, 'x') + ".csv", nullptr },
        { "archive.tar.gz", "unsupported-type" },
        { "noextension", "invalid-name" },
        { "ends.", "unsupported-type" },
    };
    for (auto const& test : cases) {
        auto name = embedded_file_name(base64(test.name));
        std::string got = name ? *name : name.error().message;
        // A null result marks the long name, whose expected text is built here: the stem is cut
        // from 150 to 100 characters, with the extension not counted.
        std::string expected = test.result ? test.result : std::string(100, 'x') + ".csv";
        EXPECT_EQ(got, expected) << test.name;
    }
    EXPECT_EQ(embedded_file_name(std::nullopt).error().message, "invalid-name");
    EXPECT_EQ(embedded_file_name("YQ").error().message, "invalid-name");
    // The byte 0xff can never occur in UTF-8, so the decoded name is refused despite its good
    // extension. The next check adds a line break to an encoding that is valid without it.
    EXPECT_EQ(embedded_file_name(base64("\xff.pdf")).error().message, "invalid-name");
    EXPECT_EQ(embedded_file_name(base64("a.pdf") + "\n").error().message, "invalid-name");
}

TEST(EmbeddedFiles, each_file_gets_its_own_folder_and_old_folders_are_pruned)
{
    Folder folder;
    auto store = folder.root / "embedded-files";
    auto old = folder.dir("embedded-files/old");
    auto recent = folder.dir("embedded-files/recent");
    auto now = std::filesystem::file_time_type::clock::now();
    // The ages lie an hour to either side of one day, so the test does not depend on the exact
    // moment of the call.
    std::filesystem::last_write_time(old, now - std::chrono::hours(25));
    std::filesystem::last_write_time(recent, now - std::chrono::hours(23));

    std::vector<uint8_t> body { 'h', 'i' };
    std::map<std::string, std::string> headers { { "X-File-Name", base64("Report.PDF") } };
    std::vector<std::filesystem::path> opened;
    // Records the path instead of starting a program, which shows that the opener receives the
    // saved file itself.
    auto open = [&](std::filesystem::path const& path) -> ErrorOr<void> {
        opened.push_back(path);
        return {};
    };
    // Body and name are the same in both calls, so only separate folders keep the second file from
    // replacing the first.
    auto first = save_and_open_embedded_file({ &body, &headers }, store, open);
    auto second = save_and_open_embedded_file({ &body, &headers }, store, open);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->parent_path(), second->parent_path());
    EXPECT_EQ(first->filename(), "Report.pdf");
    EXPECT_EQ(opened, (std::vector { *first, *second }));
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(recent));

    EXPECT_EQ(save_and_open_embedded_file({ nullptr, &headers }, store, open).error().message, "invalid-body");
    // One byte above the limit is the smallest body that must be refused.
    std::vector<uint8_t> large(EMBEDDED_FILE_MAX_BYTES + 1);
    EXPECT_EQ(save_and_open_embedded_file({ &large, &headers }, store, open).error().message, "too-large");
    // A failure of the opener fails the whole call, with its text placed after "failed: ".
    auto refusing = [](std::filesystem::path const&) -> ErrorOr<void> { return make_error("no opener"); };
    EXPECT_EQ(save_and_open_embedded_file({ &body, &headers }, store, refusing).error().message, "failed: no opener");
}
