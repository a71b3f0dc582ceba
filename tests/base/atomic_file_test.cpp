/*
 * Saves real files through write_file_atomically and looks at what is left on disk: content, mode,
 * kind of entry and the names in the folder. The tests cover links in the way, saves racing from
 * many threads, modes, leftover temporary files and failures. Folder listings matter as much as
 * content, since a save must not leave its own temporary file behind.
 */
#include "base/atomic_file.h"

#include "support/temp_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zephrin;
namespace fs = std::filesystem;

namespace {

// Copies the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string contents_of(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, so the text is flushed and the file closed before the function
// returns.
void put(fs::path const& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
mode_t mode_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Returns a set because directory iteration has no fixed order; a comparison then shows missing
// and extra names alike.
std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Backdates an entry (a link itself, not its target), as if a crashed run left it.
void age(fs::path const& path, int seconds)
{
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    // The first entry is the access time and the second the modification time; both get the same
    // past moment.
    times[1] = times[0];
    // A fatal assertion in a helper returns from the helper only; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

} // namespace

TEST(AtomicFile, links_planted_beside_or_at_the_target_are_replaced_never_written_through)
{
    test_support::TempDir dir;
    auto outside = dir.path / "outside";
    fs::create_directory(outside);
    // Every planted link leads here, so a write that followed one would change this text.
    auto victim = outside / "victim";
    put(victim, "untouched");
    ::chmod(victim.c_str(), 0600);

    auto project = dir.path / "project";
    fs::create_directory(project);
    auto target = project / "AGENTS.md";
    put(target, "old");
    // The names earlier versions used, and a link in place of the target itself.
    fs::create_symlink(victim, project / (".AGENTS.md." + std::to_string(::getpid()) + ".tmp"));
    fs::create_symlink(victim, project / "AGENTS.md.tmp");
    auto linked_target = project / "ssh.json";
    fs::create_symlink(victim, linked_target);

    ASSERT_TRUE(write_file_atomically(target, "new"));
    // The requested 0600 equals the victim's mode, so the unchanged text is what shows that the
    // link was not followed.
    ASSERT_TRUE(write_file_atomically(linked_target, "[]", { .mode = 0600 }));

    EXPECT_EQ(contents_of(victim), "untouched");
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_EQ(contents_of(target), "new");
    EXPECT_FALSE(fs::is_symlink(target));
    // The name now belongs to a regular file; the link was replaced, not its target.
    EXPECT_FALSE(fs::is_symlink(linked_target));
    EXPECT_EQ(contents_of(linked_target), "[]");
}

TEST(AtomicFile, concurrent_saves_of_one_path_all_succeed_and_leave_one_whole_version)
{
    test_support::TempDir dir;
    auto target = dir.path / "settings.json";
    constexpr int SAVES = 50;
    std::vector<std::string> versions;
    // Lengths differ by one byte each, so versions are distinct even where the letter repeats: 0
    // and 26 are both all A, but 65536 and 65562 bytes long.
    for (int i = 0; i < SAVES; ++i)
        versions.push_back(std::string(64 * 1024 + static_cast<size_t>(i), static_cast<char>('A' + i % 26)));

    // Each thread writes its own int, so no lock is needed; packed bits, as in a vector of bool,
    // would share memory between threads.
    std::vector<int> failures(SAVES, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < SAVES; ++i) {
        // The index is captured by value because the loop changes it while threads run.
        threads.emplace_back([&, i] {
            if (!write_file_atomically(target, versions[static_cast<size_t>(i)]))
                failures[static_cast<size_t>(i)] = 1;
        });
    }
    for (auto& thread : threads)
        thread.join();

    for (int i = 0; i < SAVES; ++i)
        EXPECT_EQ(failures[static_cast<size_t>(i)], 0) << "save " << i;
    auto final_text = contents_of(target);
    // Any complete version may win. A mixture of two, or a shortened one, matches none of them.
    EXPECT_NE(std::find(versions.begin(), versions.end(), final_text), versions.end())
        << "a torn file of " << final_text.size() << " bytes";
    EXPECT_EQ(names_in(dir.path), std::set<std::string> { "settings.json" });
}

TEST(AtomicFile, an_existing_file_keeps_its_mode_and_a_private_file_stays_private)
{
    struct Case {
        char const* name;
        std::optional<mode_t> existing; // no file before the save when absent
        mode_t requested;
        mode_t expected;
    };
    // An existing mode wins over an ordinary request: 0755 saved with 0644 stays 0755, not the
    // common bits 0644. The request for 0600 is the one that narrows a file here, from 0644 to
    // 0600.
    Case const cases[] = {
        { "a new file takes the requested mode", std::nullopt, 0644, 0644 },
        { "a new private file", std::nullopt, 0600, 0600 },
        { "an existing file keeps its mode", 0640, 0644, 0640 },
        { "an executable stays executable", 0755, 0644, 0755 },
        { "a read-only file stays read-only", 0444, 0644, 0444 },
        { "a private write drops bits for others", 0644, 0600, 0600 },
    };
    for (auto const& c : cases) {
        // A new folder for each case keeps one case's file from counting as the existing file of
        // the next.
        test_support::TempDir dir;
        auto target = dir.path / "file";
        if (c.existing) {
            put(target, "old");
            // Set explicitly because the mode of a newly created file depends on the umask.
            ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
        }
        ASSERT_TRUE(write_file_atomically(target, "new", { .mode = c.requested })) << c.name;
        EXPECT_EQ(mode_of(target), c.expected) << c.name;
        EXPECT_EQ(contents_of(target), "new") << c.name;
    }
}

TEST(AtomicFile, a_save_removes_stale_temporary_files_of_its_target_only)
{
    test_support::TempDir dir;
    auto target = dir.path / ".profile";
    put(target, "old");
    // A temporary name is a dot, the target's name, a dot, an identifier and .tmp. The target
    // starts with a dot itself, hence the two dots.
    auto stale_ours = dir.path / "..profile.0123456789abcdef.tmp";
    auto stale_pid = dir.path / "..profile.4242.tmp";
    auto fresh = dir.path / "..profile.fedcba9876543210.tmp";
    auto of_another = dir.path / ".other.0123456789abcdef.tmp";
    auto not_a_temporary = dir.path / "..profile.notes.tmp";
    auto stale_link = dir.path / "..profile.1111111111111111.tmp";
    auto folder = dir.path / "..profile.2222222222222222.tmp";
    for (auto const& file : { stale_ours, stale_pid, fresh, of_another, not_a_temporary })
        put(file, "copy of the profile");
    fs::create_symlink(target, stale_link);
    fs::create_directory(folder);
    // The fresh file is left out: it has the same form of name as the first stale one, so its age
    // is what must save it.
    for (auto const& entry : { stale_ours, stale_pid, of_another, not_a_temporary, stale_link, folder })
        age(entry, 3600);

    ASSERT_TRUE(write_file_atomically(target, "new"));

    // symlink_status looks at the entry itself, so a link counts as present whatever its target
    // is.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale_ours)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale_pid)));
    // A save in flight elsewhere, another target's file, a name that is no temporary
    // file of ours, and what is not a regular file all stay.
    for (auto const& kept : { fresh, of_another, not_a_temporary, stale_link, folder })
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_EQ(contents_of(target), "new");
}

TEST(AtomicFile, a_failure_names_its_step_and_keeps_the_kind_and_the_os_error)
{
    test_support::TempDir dir;
    auto over_folder = dir.path / "a-folder";
    // The child makes the folder non-empty, and the check after the loop uses it to show that the
    // folder was left whole.
    fs::create_directories(over_folder / "inside");

    struct Case {
        char const* name;
        fs::path target;
        AtomicWriteStep step;
        int os_error;
        ErrorKind kind;
    };
    // The first case fails before a temporary file can exist, the second only when the finished
    // file is to take the target's name.
    Case const cases[] = {
        { "no folder", dir.path / "missing" / "file", AtomicWriteStep::Create, ENOENT, ErrorKind::NotFound },
        { "a folder that holds something", over_folder, AtomicWriteStep::Replace, EISDIR, ErrorKind::Io },
    };
    for (auto const& c : cases) {
        auto written = write_file_atomically(c.target, "x");
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(atomic_write_step(written.error()), c.step) << c.name;
        EXPECT_EQ(written.error().os_error, c.os_error) << c.name << ": " << written.error().message;
        EXPECT_EQ(written.error().kind, c.kind) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(over_folder / "inside"));
    // The failed rename took its temporary file with it.
    EXPECT_EQ(names_in(dir.path), std::set<std::string> { "a-folder" });
}
