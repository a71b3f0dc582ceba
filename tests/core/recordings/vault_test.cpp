/*
 * Exercises the recordings vault on a real file system: preparing the folder, creating and
 * appending takes, writing and listing manifests, claims, deletion and the check made before
 * playback. Each test runs in a fresh temporary folder and passes one shared VaultRoots to the
 * vault calls. Most tests call vault() first, which prepares the default folder, and then work
 * below the path it returns. Checks compare exact error texts and also look at the disk
 * afterwards, because a refused call must leave files as they were.
 */
#include "core/recordings/vault.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::recordings;

namespace {

// A temporary folder holding the default vault folder ("Documents/Veltrix/Registrazioni")
// and an "outside" folder that no vault covers.
class VaultTest : public ::testing::Test {
protected:
    // Creates the outside folder but not the default vault folder, so tests can see prepare_vault
    // make it or fail to. The roots are built here because they need a path below m_top.
    void SetUp() override
    {
        m_top = m_temp.path;
        m_roots.emplace(default_folder());
        fs::create_directories(outside());
    }

    fs::path default_folder() const { return m_top / "Documents" / "Veltrix" / "Registrazioni"; }
    fs::path outside() const { return m_top / "outside"; }
    VaultRoots& roots() { return *m_roots; }

    // The default folder, prepared: the vault most tests work in.
    fs::path vault()
    {
        auto info = prepare_vault(roots(), std::nullopt);
        // An ASSERT macro returns void and cannot stand in a function that returns a path. A
        // failure is therefore recorded here and the caller gets an empty path.
        EXPECT_TRUE(info.has_value());
        return info ? fs::path(info->dir) : fs::path();
    }

    static void put(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the next call reads it. An existing file is emptied first.
        std::ofstream(path, std::ios::binary) << text;
    }

    // Declared before the roots, so it is destroyed after them.
    test_support::TempDir m_temp { "vault-test" };
    fs::path m_top;
    std::optional<VaultRoots> m_roots;
};

// Success becomes "<ok>", so comparing with an expected error text fails readably when a call
// unexpectedly succeeds. Tables can also use "<ok>" as the expected outcome.
template<typename T> std::string error_of(ErrorOr<T> const& result) { return result ? "<ok>" : result.error().message; }

// The span only points into the text, which must outlive it. The tests pass literals, which live
// as long as the program.
std::span<uint8_t const> bytes_of(std::string_view text)
{
    return { reinterpret_cast<uint8_t const*>(text.data()), text.size() };
}

} // namespace

TEST_F(VaultTest, prepare_without_a_usable_folder_text_uses_the_resolved_default_folder)
{
    // No text, empty text and blank text must all mean the default folder. The blank one contains
    // U+3000, a space outside ASCII, so trimming only ASCII white space would fail here.
    for (std::optional<std::string> dir :
        { std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t\u3000 ") }) {
        auto info = prepare_vault(roots(), dir);
        ASSERT_TRUE(info) << error_of(info);
        // canonical() throws on a missing path, so this line also relies on prepare_vault having
        // created the folder.
        EXPECT_EQ(info->dir, fs::canonical(default_folder()).string());
        EXPECT_TRUE(info->writable);
        EXPECT_FALSE(info->fell_back);
    }
}

TEST_F(VaultTest, prepare_strips_white_space_and_answers_the_real_path_of_the_asked_folder)
{
    fs::create_directories(m_top / "real");
    fs::create_directory_symlink(m_top / "real", m_top / "link");
    // A no-break space and a plain space lead, a tab trails. The folder "takes" does not exist
    // yet: it is made through the link, and the answer must name it below "real".
    auto info = prepare_vault(roots(), "\u00a0 " + (m_top / "link" / "takes").string() + "\t");
    ASSERT_TRUE(info) << error_of(info);
    EXPECT_EQ(info->dir, (m_top / "real" / "takes").string());
    EXPECT_TRUE(info->writable);
    EXPECT_FALSE(info->fell_back);
    // No a.webm exists: the roots judge a path by where it would lie, which is what creating a new
    // file needs.
    EXPECT_TRUE(roots().contains(m_top / "real" / "takes" / "a.webm"));
}

TEST_F(VaultTest, prepare_falls_back_to_the_default_folder_when_the_asked_one_cannot_be_made)
{
    // A regular file in the place of a parent folder makes creation fail for any user, whereas
    // permission bits would not stop root.
    put(m_top / "file", "x");
    auto info = prepare_vault(roots(), (m_top / "file" / "takes").string());
    ASSERT_TRUE(info) << error_of(info);
    EXPECT_EQ(info->dir, fs::canonical(default_folder()).string());
    EXPECT_TRUE(info->fell_back);
    // The folder that could not be made must not become a root on the way to the fallback.
    EXPECT_FALSE(roots().contains(m_top / "file"));
}

TEST_F(VaultTest, prepare_leaves_no_write_probe_behind_even_one_left_from_before)
{
    // The planted file ties the test to the probe's name: if the vault used another name, this one
    // would stay and the last check would fail.
    put(default_folder() / ".vx-write-probe", "stale");
    vault();
    EXPECT_FALSE(fs::exists(default_folder() / ".vx-write-probe"));
}

TEST_F(VaultTest, prepare_fails_when_the_default_folder_cannot_be_created)
{
    // Here the default folder itself is blocked by a file. Nothing is left to fall back to, so the
    // error reaches the caller; 20 is ENOTDIR on Linux.
    put(m_top / "Documents", "not a folder");
    auto info = prepare_vault(roots(), std::nullopt);
    EXPECT_EQ(error_of(info), "Cannot create " + default_folder().string() + ": Not a directory (os error 20)");
}

TEST_F(VaultTest, file_names_are_the_last_component_of_a_windows_path)
{
    struct Case {
        std::string input;
        std::optional<std::string> name;
    };
    // Both slashes separate, a drive or server prefix is no name, and trailing separators and "."
    // are passed over. "C:take.webm" loses "C:" although no separator follows it, while
    // "\\\\server\\share" is prefix throughout and leaves nothing. "a/.." ends in ".." and is
    // refused, not reduced to a folder.
    Case const cases[] = {
        { "take.webm", "take.webm" },
        { "a/b/take.webm", "take.webm" },
        { "..\\take.webm", "take.webm" },
        { "C:take.webm", "take.webm" },
        { "C:\\x\\take.webm", "take.webm" },
        { "take.webm\\", "take.webm" },
        { "\\\\server\\share\\take.webm", "take.webm" },
        { "a/./take web.M4A", "take web.M4A" },
        { "", std::nullopt },
        { ".", std::nullopt },
        { "..", std::nullopt },
        { "a/..", std::nullopt },
        { "C:", std::nullopt },
        { "\\", std::nullopt },
        { "\\\\server\\share", std::nullopt },
    };
    for (auto const& item : cases) {
        auto name = validate_recording_file_name(item.input);
        if (item.name)
            EXPECT_EQ(name.value_or("<error>"), *item.name) << item.input;
        else
            EXPECT_EQ(error_of(name), "Invalid recording file name: " + item.input) << item.input;
    }
}

TEST_F(VaultTest, create_puts_the_file_in_the_vault_and_never_empties_an_existing_take)
{
    auto dir = vault();
    // Only the last component counts, so "x/../a\\take.webm" becomes take.webm directly in the
    // vault, and the folders in the text play no part.
    auto path = create_recording_file(roots(), dir.string(), "x/../a\\take.webm");
    ASSERT_TRUE(path) << error_of(path);
    EXPECT_EQ(*path, (dir / "take.webm").string());
    ASSERT_TRUE(append_recording(roots(), *path, bytes_of("abc")));
    // Creating a name that exists succeeds but must not truncate: the three bytes appended before
    // have to survive.
    ASSERT_TRUE(create_recording_file(roots(), dir.string(), "take.webm"));
    EXPECT_EQ(test_support::read_file_text(dir / "take.webm"), "abc");
}

TEST_F(VaultTest, create_with_a_bad_name_touches_no_folder)
{
    auto missing = default_folder() / "new";
    vault();
    // The missing folder lies inside the default one, so it is the name that is at fault. The name
    // has to be checked before the folder is made, or "new" would be left behind.
    EXPECT_EQ(error_of(create_recording_file(roots(), missing.string(), "..")), "Invalid recording file name: ..");
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(VaultTest, writes_outside_the_vault_folders_are_refused_and_change_nothing)
{
    auto dir = vault();
    put(outside() / "victim.txt", "keep");
    // Both links have paths that begin with the vault's folder but lead out of it, one as a file
    // and one as a folder. Comparing path prefixes without resolving links would accept them.
    fs::create_symlink(outside() / "victim.txt", dir / "link.webm");
    fs::create_directory_symlink(outside(), dir / "escape");
    auto victim = (outside() / "victim.txt").string();

    EXPECT_EQ(error_of(create_recording_file(roots(), outside().string(), "victim.txt")),
        "Refusing to create outside the vault: " + outside().string());
    // The message quotes the folder as the caller wrote it, not the place it resolves to.
    EXPECT_EQ(error_of(create_recording_file(roots(), (dir / "escape").string(), "victim.txt")),
        "Refusing to create outside the vault: " + (dir / "escape").string());
    EXPECT_EQ(
        error_of(append_recording(roots(), victim, bytes_of("x"))), "Refusing to write outside the vault: " + victim);
    EXPECT_EQ(error_of(append_recording(roots(), (dir / "link.webm").string(), bytes_of("x"))),
        "Refusing to write outside the vault: " + (dir / "link.webm").string());
    // Three ".." climb from Registrazioni over Veltrix and Documents to the top folder. Only the
    // first 36 characters, the fixed part of the message, are compared.
    EXPECT_EQ(error_of(append_recording(
                           roots(), (dir / ".." / ".." / ".." / "outside" / "victim.txt").string(), bytes_of("x")))
                  .substr(0, 36),
        "Refusing to write outside the vault:");
    EXPECT_FALSE(write_vault_manifest(roots(), (outside() / "m.json").string(), "{}"));
    EXPECT_FALSE(touch_vault_lock(roots(), victim));
    EXPECT_FALSE(clear_vault_lock(roots(), victim));
    // A refused path answers size 0 although the file holds four bytes, so callers cannot tell a
    // refusal from an empty file by this number.
    EXPECT_EQ(recording_file_size(roots(), victim), 0u);
    EXPECT_FALSE(vault_lock_age_ms(roots(), victim, std::chrono::system_clock::now()));
    EXPECT_EQ(error_of(list_vault_manifests(roots(), outside().string())),
        "Refusing to list outside the vault: " + outside().string());
    // The refusals above count only if the disk agrees: the victim keeps its text and no manifest
    // appears.
    EXPECT_EQ(test_support::read_file_text(outside() / "victim.txt"), "keep");
    EXPECT_FALSE(fs::exists(outside() / "m.json"));
}

TEST_F(VaultTest, appends_land_at_the_end_and_answer_the_new_size)
{
    auto dir = vault();
    auto path = MUST(create_recording_file(roots(), dir.string(), "take.webm"));
    // An error reads as 0 here, which differs from the expected size. The result is the size of
    // the whole file, so 3 bytes and then 5 more answer 8.
    EXPECT_EQ(append_recording(roots(), path, bytes_of("abc")).value_or(0), 3u);
    EXPECT_EQ(append_recording(roots(), path, bytes_of("defgh")).value_or(0), 8u);
    EXPECT_EQ(test_support::read_file_text(path), "abcdefgh");
    EXPECT_EQ(recording_file_size(roots(), path), 8u);

    auto fresh = (dir / "fresh.webm").string();
    EXPECT_EQ(append_recording(roots(), fresh, {}).value_or(99), 0u);
    EXPECT_TRUE(fs::exists(fresh));
    // A missing file and an empty one both measure 0.
    EXPECT_EQ(recording_file_size(roots(), (dir / "missing.webm").string()), 0u);
    EXPECT_EQ(recording_file_size(roots(), fresh), 0u);
}

TEST_F(VaultTest, an_append_into_a_missing_folder_fails_and_creates_nothing)
{
    auto dir = vault();
    // An append may create its file, as with fresh.webm in the test above, but not the folder
    // around it.
    auto result = append_recording(roots(), (dir / "gone" / "take.webm").string(), bytes_of("x"));
    EXPECT_EQ(error_of(result), "Cannot open recording file: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST_F(VaultTest, a_manifest_write_makes_its_folders_and_replaces_the_text_whole)
{
    auto dir = vault();
    auto manifest = dir / "rec1" / "meeting.final.json";
    // The folder rec1 is made by this first write. The second text is shorter, so writing over the
    // first in place would leave its tail behind; that it is not JSON shows the text is stored
    // without being parsed.
    ASSERT_TRUE(write_vault_manifest(roots(), manifest.string(), "{\"long\":\"first text\"}"));
    ASSERT_TRUE(write_vault_manifest(roots(), manifest.string(), "not json"));
    EXPECT_EQ(test_support::read_file_text(manifest), "not json");
    EXPECT_FALSE(fs::exists(dir / "rec1" / "meeting.final.json.tmp"));
    // A bare name has an empty parent path, so there is no folder to make or to write into.
    EXPECT_EQ(error_of(write_vault_manifest(roots(), "m.json", "{}")), "Manifest has no parent directory: m.json");
}

TEST_F(VaultTest, links_planted_at_the_names_a_manifest_or_a_probe_might_use_take_nothing)
{
    auto dir = vault();
    auto victim = outside() / "victim";
    // With a distinct mode on the victim, a permission change made through one of the links would
    // show below, not only a change of text.
    put(victim, "untouched");
    ::chmod(victim.c_str(), 0600);
    auto manifest = dir / "rec1" / "meeting.json";
    fs::create_directories(manifest.parent_path());
    // A hard link shares the victim's file; a symbolic link points at it.
    fs::create_hard_link(victim, dir / "rec1" / "meeting.json.tmp");
    fs::create_symlink(victim, dir / "rec1" / ".meeting.json.tmp");
    fs::create_hard_link(victim, default_folder() / ".vx-write-probe");

    ASSERT_TRUE(write_vault_manifest(roots(), manifest.string(), "{\"take\":1}")) << "manifest";
    // The second preparation meets the hard link planted at the probe's name and must not write
    // through it.
    vault();

    EXPECT_EQ(test_support::read_file_text(victim), "untouched");
    struct stat victim_status {
    }, manifest_status {};
    ASSERT_EQ(::stat(victim.c_str(), &victim_status), 0);
    // lstat looks at the manifest's own entry: if a link had ended up there, stat would follow it
    // and hide that.
    ASSERT_EQ(::lstat(manifest.c_str(), &manifest_status), 0);
    EXPECT_EQ(victim_status.st_mode & 07777, 0600u);
    // Another inode and a link count of 1 show that the manifest is a new file. Reusing a planted
    // hard link and renaming it would give the victim's inode.
    EXPECT_NE(manifest_status.st_ino, victim_status.st_ino);
    EXPECT_EQ(manifest_status.st_nlink, 1u);
    EXPECT_EQ(test_support::read_file_text(manifest), "{\"take\":1}");
}

TEST_F(VaultTest, the_listing_holds_the_json_files_of_the_folder_in_path_order)
{
    auto dir = vault();
    // Only a.json and b.json qualify: the ending is matched in lower case, ".json" is a name
    // without an extension, "c.json.tmp" ends otherwise, and subfolders are not entered. b is
    // written before a, so the order cannot come from creation.
    for (auto const* name : { "b.json", "a.json", "C.JSON", ".json", "c.json.tmp", "sub/d.json" })
        put(dir / name, std::string("text of ") + name);
    // These bytes are not valid UTF-8. Such a file is left out and the rest of the listing still
    // succeeds, as with the folder named like a manifest.
    put(dir / "bad.json", "\xff\xfe");
    fs::create_directories(dir / "folder.json");

    auto entries = list_vault_manifests(roots(), dir.string());
    ASSERT_TRUE(entries) << error_of(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].manifest_path, (dir / "a.json").string());
    EXPECT_EQ((*entries)[0].json, "text of a.json");
    EXPECT_EQ((*entries)[1].manifest_path, (dir / "b.json").string());

    // Inside the vault, a missing folder or a plain file in its place gives an empty list; an
    // error is kept for folders outside.
    EXPECT_TRUE(list_vault_manifests(roots(), (dir / "missing").string()).value().empty());
    EXPECT_TRUE(list_vault_manifests(roots(), (dir / "a.json").string()).value().empty());
}

TEST_F(VaultTest, the_listing_skips_pipes_and_manifests_past_their_limit_or_the_listings)
{
    auto dir = vault();
    constexpr uint64_t MIB = 1024 * 1024;
    // Growing an empty file fills it with zero bytes, which are valid UTF-8, so these files can be
    // left out only for their size.
    auto sized = [&](char const* name, uint64_t size) {
        put(dir / name, "");
        fs::resize_file(dir / name, size);
    };
    // Four of 15 MiB fill all but 4 MiB of the listing's 64; the fifth no longer fits,
    // a small one after it still does.
    for (auto const* name : { "a.json", "b.json", "c.json", "d.json", "e.json" })
        sized(name, 15 * MIB);
    put(dir / "f.json", "small");
    // One byte past the limit for a single manifest. It sorts between b.json and c.json, and its
    // size must not count towards the total: 15 + 15 + 16 + 15 MiB would leave no room for d.json,
    // which is expected.
    sized("big.json", 16 * MIB + 1);
    // Opening a pipe for reading normally waits for a writer, and none ever comes, so a listing
    // that treated it as a file would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);

    auto entries = list_vault_manifests(roots(), dir.string());
    ASSERT_TRUE(entries) << error_of(entries);
    std::vector<std::string> listed;
    for (auto const& entry : *entries)
        listed.push_back(fs::path(entry.manifest_path).filename().string());
    EXPECT_EQ(listed, (std::vector<std::string> { "a.json", "b.json", "c.json", "d.json", "f.json" }));
    EXPECT_EQ((*entries)[0].json.size(), 15 * MIB);
}

TEST_F(VaultTest, claims_are_touched_measured_and_cleared)
{
    auto dir = vault();
    auto lock = (dir / "rec.lock").string();
    auto now = std::chrono::system_clock::now();
    // A claim that does not exist has no age, yet clearing it succeeds, so clearing can be
    // repeated.
    EXPECT_FALSE(vault_lock_age_ms(roots(), lock, now));
    EXPECT_TRUE(clear_vault_lock(roots(), lock));
    // The 20 characters compared are the fixed part; the system's reason follows them.
    EXPECT_EQ(
        error_of(touch_vault_lock(roots(), (dir / "gone" / "x.lock").string())).substr(0, 20), "Cannot write claim: ");

    ASSERT_TRUE(touch_vault_lock(roots(), lock));
    EXPECT_EQ(test_support::read_file_text(lock), "1");
    struct stat info { };
    ASSERT_EQ(::stat(lock.c_str(), &info), 0);
    // The age is counted from the file's modification time. Building the reference time from that
    // same stamp makes the expected 1500 ms exact, however long the test takes.
    auto written
        = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    EXPECT_EQ(vault_lock_age_ms(roots(), lock, written + std::chrono::milliseconds(1500)), 1500u);
    // A clock that stands before the stamp gives no age, where an unsigned difference would wrap
    // to a huge one.
    EXPECT_FALSE(vault_lock_age_ms(roots(), lock, written - std::chrono::milliseconds(1)));

    ASSERT_TRUE(clear_vault_lock(roots(), lock));
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(VaultTest, delete_removes_the_named_files_and_stops_at_the_first_refusal)
{
    auto dir = vault();
    for (auto const* name : { "a.webm", "m.json", "r.lock", "f1.jpg", "f3.jpg" })
        put(dir / name, "x");
    put(outside() / "f2.jpg", "x");
    // Removal follows the order audio, manifest, lock, then the images. The second image lies
    // outside, so the call stops there.
    records::VaultDelete targets { (dir / "a.webm").string(), (dir / "m.json").string(), (dir / "r.lock").string(),
        std::vector<std::string> {
            (dir / "f1.jpg").string(), (outside() / "f2.jpg").string(), (dir / "f3.jpg").string() } };
    EXPECT_EQ(error_of(delete_vault_recording(roots(), dir.string(), targets)),
        "Refusing to delete outside the vault: " + (outside() / "f2.jpg").string());
    // What was removed before the refusal stays removed: the deletion is not undone as a whole,
    // and f3.jpg after it is not reached.
    for (auto const* name : { "a.webm", "m.json", "r.lock", "f1.jpg" })
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::exists(dir / "f3.jpg"));
    EXPECT_TRUE(fs::exists(outside() / "f2.jpg"));
}

TEST_F(VaultTest, delete_judges_each_candidate_after_links_and_dot_dot_are_resolved)
{
    auto dir = vault();
    put(outside() / "v.txt", "x");
    fs::create_symlink(outside() / "v.txt", dir / "link.webm");
    struct Case {
        std::string dir;
        std::string candidate;
        std::string error;
    };
    // Begins with the vault's path as text, but three ".." take it out again.
    auto climbing = (dir / ".." / ".." / ".." / "outside" / "v.txt").string();
    // An empty vault folder covers nothing, even for a candidate in the default vault. The vault
    // folder itself passes the check on place, and the system then refuses to remove a directory.
    // The last case resolves although "gone" does not exist, and a file already missing counts as
    // deleted.
    Case const cases[] = {
        { dir.string(), climbing, "Refusing to delete outside the vault: " + climbing },
        { dir.string(), (dir / "link.webm").string(),
            "Refusing to delete outside the vault: " + (dir / "link.webm").string() },
        { "", (dir / "a").string(), "Refusing to delete outside the vault: " + (dir / "a").string() },
        // A folder the interface was never given as a vault covers nothing.
        { outside().string(), (outside() / "v.txt").string(),
            "Refusing to delete outside the vault: " + (outside() / "v.txt").string() },
        { dir.string(), dir.string(), "Cannot delete " + dir.string() + ": Is a directory (os error 21)" },
        { dir.string(), (dir / "gone" / ".." / "missing.webm").string(), "<ok>" },
    };
    for (auto const& item : cases) {
        records::VaultDelete targets;
        // Only the audio path is set; the other targets keep their defaults, and the last check of
        // this test shows that naming nothing at all succeeds.
        targets.audio_path = item.candidate;
        EXPECT_EQ(error_of(delete_vault_recording(roots(), item.dir, targets)), item.error) << item.candidate;
    }
    EXPECT_TRUE(fs::exists(outside() / "v.txt"));
    EXPECT_TRUE(delete_vault_recording(roots(), dir.string(), records::VaultDelete {}));
}

TEST_F(VaultTest, playback_is_granted_only_for_media_the_manifest_names_in_its_own_folder)
{
    auto dir = vault();
    auto rec = dir / "rec1";
    // The folders in a manifest may belong to another machine, so only last components are
    // compared: "D:\\elsewhere\\take.webm" grants take.webm beside the manifest and "/x/x.mp4"
    // grants x.mp4. The number given as a path is passed over without spoiling the other entries.
    put(rec / "m.json",
        R"({"audioPath":"D:\\elsewhere\\take.webm","screenVideo":{"path":"/x/x.mp4"},"systemAudio":{"path":7}})");
    put(rec / "take.webm", "a");
    put(rec / "x.mp4", "v");
    put(rec / "sub" / "take.webm", "a");
    put(rec / "other.webm", "o");
    put(dir / "outer.webm", "o");
    auto manifest = (rec / "m.json").string();

    EXPECT_EQ(recording_file_belongs(roots(), manifest, (rec / "take.webm").string()).value_or(""), rec / "take.webm");
    EXPECT_EQ(recording_file_belongs(roots(), manifest, (rec / "x.mp4").string()).value_or(""), rec / "x.mp4");
    // Refused are a file with a granted name one folder deeper, an unnamed neighbour, and the
    // manifest itself.
    for (auto const& refused : { rec / "sub" / "take.webm", rec / "other.webm", rec / "m.json" })
        EXPECT_EQ(error_of(recording_file_belongs(roots(), manifest, refused.string())),
            "Il file non appartiene a questa registrazione")
            << refused;
    // This file is inside the vault but above the manifest's folder, which is a case of its own
    // with its own message.
    EXPECT_EQ(error_of(recording_file_belongs(roots(), manifest, (dir / "outer.webm").string())),
        "File fuori dall\u2019archivio della registrazione");
    // A missing file gives the system's error, not the answer that it does not belong.
    EXPECT_EQ(error_of(recording_file_belongs(roots(), manifest, (rec / "none.webm").string())),
        "No such file or directory (os error 2)");

    // Valid JSON that is not an object names no media, so nothing is granted.
    put(rec / "array.json", R"(["take.webm"])");
    EXPECT_EQ(error_of(recording_file_belongs(roots(), (rec / "array.json").string(), (rec / "take.webm").string())),
        "Il file non appartiene a questa registrazione");
    put(rec / "text.json", "not json");
    auto not_json = recording_file_belongs(roots(), (rec / "text.json").string(), (rec / "take.webm").string());
    // Text that cannot be parsed gives the parser's own message. Only the word "column" is looked
    // for, so the rest of its wording may change.
    EXPECT_NE(error_of(not_json).find("column"), std::string::npos) << error_of(not_json);
}
