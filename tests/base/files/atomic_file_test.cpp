/*
 * Checks whole-file saves and copies, the clearing of leftover temporary files and the making of
 * owner-only folders, all on real files. Temporary files come in two forms: names with the
 * zephrin- tag are judged by whether a writer still holds a lock on the file, older forms by their
 * age. A save clears leftovers of its own target, while a sweep covers a whole folder. The helpers
 * set up such leftovers and then read back modes and folder listings.
 */
#include "base/files/atomic_file.h"
#include "support/file_text.h"

#include "base/files/fd.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zephrin;
namespace fs = std::filesystem;

namespace {

// Creates or truncates the file; the temporary stream closes it before returning, so a later chmod
// or save sees the full text.
void put(fs::path const& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Reads the entry itself, not a link's target. Set-id and sticky bits are kept because the mode
// table below depends on them.
mode_t mode_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Compared as a whole set, so a leftover temporary file fails a test even when its name is
// unknown.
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
    // Access and modification time are set alike, so either would show the same age.
    times[1] = times[0];
    // On failure this ends only the helper, not the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

} // namespace

TEST(AtomicFile, links_planted_beside_or_at_the_target_are_replaced_never_written_through)
{
    test_support::TempDir dir;
    auto outside = dir.path / "outside";
    fs::create_directory(outside);
    // Lies outside the project folder, and all the links lead to it, so a write through any of
    // them would show up here.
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
    // Here the target's own name is the link. The save must put a regular file in its place.
    fs::create_symlink(victim, linked_target);

    ASSERT_TRUE(write_file_atomically(target, "new"));
    ASSERT_TRUE(write_file_atomically(linked_target, "[]", { .mode = 0600 }));

    EXPECT_EQ(test_support::read_file_text(victim), "untouched");
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_EQ(test_support::read_file_text(target), "new");
    EXPECT_FALSE(fs::is_symlink(target));
    // Checked apart from the content, because reading through a link would give the same text.
    EXPECT_FALSE(fs::is_symlink(linked_target));
    EXPECT_EQ(test_support::read_file_text(linked_target), "[]");
}

TEST(AtomicFile, concurrent_saves_of_one_path_all_succeed_and_leave_one_whole_version)
{
    test_support::TempDir dir;
    auto target = dir.path / "settings.json";
    constexpr int SAVES = 50;
    std::vector<std::string> versions;
    // The extra i bytes keep versions apart when letters repeat after 26: 1 and 27 are both all B,
    // but 65537 and 65563 bytes long.
    for (int i = 0; i < SAVES; ++i)
        versions.push_back(std::string(64 * 1024 + static_cast<size_t>(i), static_cast<char>('A' + i % 26)));

    // One int for each thread lets them record failures without a lock; the values are read only
    // after the joins.
    std::vector<int> failures(SAVES, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < SAVES; ++i) {
        // The index is copied, since the loop variable moves on while the thread runs.
        threads.emplace_back([&, i] {
            if (!write_file_atomically(target, versions[static_cast<size_t>(i)]))
                failures[static_cast<size_t>(i)] = 1;
        });
    }
    for (auto& thread : threads)
        thread.join();

    for (int i = 0; i < SAVES; ++i)
        EXPECT_EQ(failures[static_cast<size_t>(i)], 0) << "save " << i;
    auto final_text = test_support::read_file_text(target);
    // Which save comes last is open, so any version will do as long as it is complete.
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
    // The expected mode is neither simply the old one nor the requested one. With 0644 requested,
    // 06755 becomes 0755: old permissions stay and set-id bits go. With 0600 requested, the result
    // is 0600 even from 0400, so this is not just the bits common to both.
    Case const cases[] = {
        { "a new file takes the requested mode", std::nullopt, 0644, 0644 },
        { "a new private file", std::nullopt, 0600, 0600 },
        { "an existing file keeps its mode", 0640, 0644, 0640 },
        { "an executable stays executable", 0755, 0644, 0755 },
        { "a read-only file stays read-only", 0444, 0644, 0444 },
        { "a private write drops bits for others", 0644, 0600, 0600 },
        { "a secret over a set-id executable", 06755, 0600, 0600 },
        { "a secret over a set-id file open to all", 06777, 0600, 0600 },
        { "a read-only secret is writable by its owner again", 0400, 0600, 0600 },
        { "set-id bits never survive a save", 06755, 0644, 0755 },
        { "nor the sticky bit", 01644, 0644, 0644 },
    };
    // A save left unflushed (a cache's) ends the same, and leaves no temporary file.
    for (bool const flush : { true, false }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(flush ? "flushed" : "not flushed");
            // Each case starts in an empty folder, so cases without an existing file really have
            // none and the listing below holds one name.
            test_support::TempDir dir;
            auto target = dir.path / "file";
            if (c.existing) {
                put(target, "old");
                // The mode is set after the text is written: a write may clear set-id bits, and a
                // file at 0444 or 0400 might not open for writing.
                ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
            }
            ASSERT_TRUE(write_file_atomically(target, "new", { .mode = c.requested, .flush_to_disk = flush }))
                << c.name;
            // Prints the mode in octal, as the table writes it.
            EXPECT_EQ(mode_of(target), c.expected) << c.name << ": 0" << std::oct << mode_of(target);
            EXPECT_EQ(test_support::read_file_text(target), "new") << c.name;
            EXPECT_EQ(names_in(dir.path), std::set<std::string> { "file" }) << c.name;
        }
    }
}

TEST(AtomicFile, a_copy_streams_the_source_and_can_replace_the_mode_of_the_file_it_replaces)
{
    test_support::TempDir dir;
    auto source = dir.path / "program";
    std::string bytes(300 * 1024, '\0');
    // Multiplying by 7 steps through all 256 byte values before repeating, so zero bytes and line
    // ends must survive the copy.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    put(source, bytes);
    auto installed = dir.path / "bin" / "program";
    fs::create_directory(installed.parent_path());
    put(installed, "old");
    // The old program is owner-only, which would show in the result if its mode were kept.
    ASSERT_EQ(::chmod(installed.c_str(), 0600), 0);

    // Replace makes the requested 0755 win over the existing 0600, where the saves above keep an
    // existing file's mode.
    ASSERT_TRUE(copy_file_atomically(source, installed, { .mode = 0755, .existing = ExistingMode::Replace }));
    EXPECT_EQ(test_support::read_file_text(installed), bytes);
    EXPECT_EQ(mode_of(installed), 0755u);
    EXPECT_EQ(names_in(installed.parent_path()), std::set<std::string> { "program" });

    // What is not a regular file is never copied, and nothing is left behind.
    auto fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO, a missing path and a folder: each must fail at the first step, before the installed
    // file is touched.
    for (auto const& bad : { fifo, dir.path / "missing", dir.path / "bin" }) {
        auto copied = copy_file_atomically(bad, installed);
        ASSERT_FALSE(copied) << bad;
        EXPECT_EQ(atomic_write_step(copied.error()), AtomicWriteStep::Create) << bad;
    }
    // Still the bytes of the good copy, so three failed copies changed nothing.
    EXPECT_EQ(test_support::read_file_text(installed), bytes);
    EXPECT_EQ(names_in(installed.parent_path()), std::set<std::string> { "program" });
}

TEST(AtomicFile, a_save_removes_stale_temporary_files_of_its_target_only)
{
    test_support::TempDir dir;
    auto target = dir.path / ".profile";
    put(target, "old");
    // None of these names has the tag, so age decides. Both sixteen hex digits and a plain number
    // count as a temporary name, but the word notes does not.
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
    // The fresh file is missing from this list on purpose; a recent time is all that sets it apart
    // from the first stale one.
    for (auto const& entry : { stale_ours, stale_pid, of_another, not_a_temporary, stale_link, folder })
        age(entry, 3600);

    ASSERT_TRUE(write_file_atomically(target, "new"));

    // Tests the entry without following links, which matters for the link among the kept entries.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale_ours)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale_pid)));
    // A save in flight elsewhere, another target's file, a name that is no temporary
    // file of ours, and what is not a regular file all stay.
    for (auto const& kept : { fresh, of_another, not_a_temporary, stale_link, folder })
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_EQ(test_support::read_file_text(target), "new");
}

namespace {

// A temporary file as a save makes it, its writer gone or, with `holder`, still at it.
fs::path plant_temporary(
    fs::path const& folder, std::string const& target, std::string_view digits, UniqueFd* holder = nullptr)
{
    // For the target .profile this gives ..profile.zephrin- followed by the digits and .tmp.
    auto path = folder / ("." + target + ".zephrin-" + std::string(digits) + ".tmp");
    put(path, "half a save");
    if (holder) {
        // The lock belongs to this open file, so it lasts while the caller's descriptor stays
        // open. Without a holder the file has no lock and looks like the work of an ended save.
        holder->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // flock locks conflict between separate opens even within one process, so the test can
        // play the other writer itself. LOCK_NB fails at once instead of waiting.
        EXPECT_EQ(::flock(holder->get(), LOCK_EX | LOCK_NB), 0) << path;
    }
    return path;
}

} // namespace

TEST(AtomicFile, a_save_removes_what_ended_saves_of_its_target_left_however_recent)
{
    test_support::TempDir dir;
    auto target = dir.path / ".profile";
    put(target, "old");
    // Moments old, as a crash just before this save leaves them.
    auto ended = plant_temporary(dir.path, ".profile", "0123456789abcdef");
    // Must stay open until after the save; closing it would release the lock and make the file
    // look abandoned.
    UniqueFd in_flight;
    auto held = plant_temporary(dir.path, ".profile", "fedcba9876543210", &in_flight);
    auto of_another = plant_temporary(dir.path, "other", "0123456789abcdef");
    // As recent as the ended one but without the tag, so the missing lock must not count against
    // it.
    auto unlocked_old_form = dir.path / "..profile.0123456789abcdef.tmp";
    put(unlocked_old_form, "an earlier version's save in flight, perhaps");

    ASSERT_TRUE(write_file_atomically(target, "new"));

    EXPECT_FALSE(fs::exists(ended));
    // A save that holds its file is still at it; another target's leftovers wait for
    // their own save or the next start; the old forms tell nothing but their age.
    for (auto const& kept : { held, of_another, unlocked_old_form })
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_EQ(test_support::read_file_text(target), "new");
}

TEST(AtomicFile, a_sweep_removes_ended_saves_of_every_target_and_nothing_else)
{
    test_support::TempDir dir;
    auto first = plant_temporary(dir.path, ".profile", "0123456789abcdef");
    auto second = plant_temporary(dir.path, "proxy.json", "00000000000000ff");
    UniqueFd in_flight;
    auto held = plant_temporary(dir.path, "ssh.json", "fedcba9876543210", &in_flight);
    auto other_program = dir.path / ".notes.0123456789abcdef.tmp";
    // It does have the tag, but only four digits where the removed names have sixteen.
    auto no_tag = dir.path / ".notes.zephrin-0123.tmp";
    auto link = dir.path / ".a.zephrin-1111111111111111.tmp";
    auto folder = dir.path / ".b.zephrin-2222222222222222.tmp";
    // The tag follows the leading dot directly, with no target name between them, so this is not a
    // name a save would make.
    auto bare = dir.path / "..zephrin-3333333333333333.tmp";
    for (auto const& file : { other_program, no_tag, bare })
        put(file, "someone else's");
    // The link's name has the right form, but it is not a regular file and must stay.
    fs::create_symlink(first, link);
    fs::create_directory(folder);

    // Takes the folder and no target, so leftovers of both .profile and proxy.json go in one call.
    remove_abandoned_temporaries(dir.path);

    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    for (auto const& kept : { held, other_program, no_tag, bare, folder })
        EXPECT_TRUE(fs::exists(kept)) << kept;
    // Checked apart from the others because its target has just been removed: exists follows links
    // and would report false for a dangling one.
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(AtomicFile, a_sweep_never_takes_the_file_of_a_save_in_flight)
{
    test_support::TempDir dir;
    auto target = dir.path / "settings.json";
    // A megabyte makes each save last longer, giving the sweeper more chances to meet its
    // temporary file.
    std::string const big(1024 * 1024, 'x');
    // Written by this thread while the sweeper reads it, hence atomic.
    std::atomic<bool> saving { true };
    std::thread sweeper([&] {
        while (saving)
            remove_abandoned_temporaries(dir.path);
    });
    int failures = 0;
    for (int i = 0; i < 30; ++i) {
        // Records the failure without leaving the test. An early return would destroy a thread
        // that was not joined, which ends the whole program.
        if (auto written = write_file_atomically(target, big); !written) {
            ++failures;
            ADD_FAILURE() << written.error().message;
        }
    }
    // Must come before the join, or the sweeper would never leave its loop.
    saving = false;
    sweeper.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(names_in(dir.path), std::set<std::string> { "settings.json" });
}

TEST(AtomicFile, private_folders_are_made_owner_only_and_an_own_open_one_is_closed)
{
    test_support::TempDir dir;
    auto deep = dir.path / "a" / "b" / "c";
    // None of the three levels exists yet, so all are made by this call and all must be
    // owner-only.
    ASSERT_TRUE(create_private_folders(deep));
    for (auto const& folder : { dir.path / "a", dir.path / "a" / "b", deep })
        EXPECT_EQ(mode_of(folder), 0700u) << folder;

    // Made by another save with looser bits: closed once a secret goes in. Folders
    // above it that were there already are left as they are.
    auto open = dir.path / "open" / "config";
    fs::create_directories(open);
    ::chmod(open.c_str(), 0755);
    ::chmod(open.parent_path().c_str(), 0755);
    // Only the last folder is tightened, from 0755 to 0700; its parent was there already and keeps
    // 0755.
    ASSERT_TRUE(create_private_folders(open));
    EXPECT_EQ(mode_of(open), 0700u);
    EXPECT_EQ(mode_of(open.parent_path()), 0755u);

    put(dir.path / "file", "x");
    // An existing regular file is an error, not a folder already in place.
    auto over_file = create_private_folders(dir.path / "file");
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error().os_error, ENOTDIR);
    EXPECT_EQ(over_file.error().message, "Not a directory (os error 20)");
}

TEST(AtomicFile, a_failure_names_its_step_and_keeps_the_kind_and_the_os_error)
{
    test_support::TempDir dir;
    // Given a child so that it is not empty, which also shows afterwards whether the failed save
    // disturbed it.
    auto over_folder = dir.path / "a-folder";
    fs::create_directories(over_folder / "inside");

    struct Case {
        char const* name;
        fs::path target;
        AtomicWriteStep step;
        int os_error;
        ErrorKind kind;
    };
    // With no parent folder the temporary file cannot be created. Over a folder it is created and
    // written, and only the final rename fails.
    Case const cases[] = {
        { "no folder", dir.path / "missing" / "file", AtomicWriteStep::Create, ENOENT, ErrorKind::NotFound },
        { "a folder that holds something", over_folder, AtomicWriteStep::Replace, EISDIR, ErrorKind::Io },
    };
    for (auto const& c : cases) {
        auto written = write_file_atomically(c.target, "x");
        ASSERT_FALSE(written) << c.name;
        // The step is read back from the error itself, so a caller can tell where a save stopped
        // without parsing the message.
        EXPECT_EQ(atomic_write_step(written.error()), c.step) << c.name;
        EXPECT_EQ(written.error().os_error, c.os_error) << c.name << ": " << written.error().message;
        EXPECT_EQ(written.error().kind, c.kind) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(over_folder / "inside"));
    // The failed rename took its temporary file with it.
    EXPECT_EQ(names_in(dir.path), std::set<std::string> { "a-folder" });
}
