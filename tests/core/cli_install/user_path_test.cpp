/*
 * Checks how update_user_path adds and removes a folder, first on a fake store and then on
 * ProfileLineStore, which keeps the folders in one marked export line of a shell profile. An
 * update reads the store, compares its entries with the folder, writes only if the list changed,
 * and then announces; a failed read or write ends it before the announcement. Stores hand over the
 * list separated by semicolons, while the profile line joins it with colons. A separate test
 * covers the lookup in the process's own PATH.
 */
#include "base/process/process.h"
#include "core/cli_install/cli_install_test_support.h"
#include "core/cli_install/user_path.h"
#include "support/child_run.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::cli_install;
using namespace zephrin::cli_install::testing;

TEST(UserPath, entries_are_compared_by_key_and_a_rewrite_rebuilds_the_value_from_its_entries)
{
    // `changed` is both the expected return value and whether exactly one write is made.
    struct Case {
        char const* stored;
        char const* folder;
        PathChange change;
        char const* after;
        bool changed;
    };
    auto const Add = PathChange::Add;
    auto const Remove = PathChange::Remove;
    // Letter case, outer blanks, quotes and trailing slashes do not count when entries are
    // compared, but a value that needs no change keeps them as they are. A rewrite drops blank
    // entries: "C:\\a; ;C:\\b" becomes "C:\\a;C:\\b" plus the new folder. Variables are not
    // expanded, so the %LOCALAPPDATA% entry does not match and the full path is appended. Remove
    // takes out each match, here both "/X/Bin " and "/x/bin/".
    for (auto const& [stored, folder, change, after, changed] : std::initializer_list<Case> {
             { "C:\\a; ;C:\\b", "C:\\x\\bin", Add, "C:\\a;C:\\b;C:\\x\\bin", true },
             { "c:\\X\\BIN\\", "C:\\x\\bin", Add, "c:\\X\\BIN\\", false },
             { " \"C:\\x\\bin\" ;", "C:\\x\\bin", Add, " \"C:\\x\\bin\" ;", false },
             { "/h/.local/share/Tavo/bin//", "/h/.local/share/Tavo/bin", Add, "/h/.local/share/Tavo/bin//", false },
             { "", "/h/.local/share/Tavo/bin", Add, "/h/.local/share/Tavo/bin", true },
             { "%LOCALAPPDATA%\\Tavo\\bin", "C:\\Users\\u\\AppData\\Local\\Tavo\\bin", Add,
                 "%LOCALAPPDATA%\\Tavo\\bin;C:\\Users\\u\\AppData\\Local\\Tavo\\bin", true },
             { "/a; /X/Bin ;/x/bin/;/b", "/x/bin", Remove, "/a;/b", true },
             { "/x/bin", "/x/bin", Remove, "", true },
             { " /a ;; /b", "/x/bin", Remove, " /a ;; /b", false },
         }) {
        // A new store for each case keeps the write and announcement counts from adding up.
        FakeUserPath store;
        store.value = stored;
        auto result = update_user_path(folder, change, store);
        ASSERT_TRUE(result) << stored << ": " << result.error().message;
        EXPECT_EQ(*result, changed) << stored;
        EXPECT_EQ(store.value, after) << stored;
        EXPECT_EQ(store.writes, changed ? 1 : 0) << stored;
        // Running programs hear of every update, changed or not.
        EXPECT_EQ(store.announcements, 1) << stored;
    }
}

TEST(UserPath, a_store_that_fails_is_named_and_nothing_is_announced)
{
    FakeUserPath unreadable;
    unreadable.read_failure = "Permission denied (os error 13)";
    auto opened = update_user_path("/x/bin", PathChange::Add, unreadable);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Cannot open the user PATH: Permission denied (os error 13)");
    EXPECT_EQ(unreadable.announcements, 0);

    // Here the read succeeds and the write fails, which shows in the text as "update" where a
    // failed read says "open".
    FakeUserPath unwritable;
    unwritable.write_failure = "No space left on device (os error 28)";
    auto updated = update_user_path("/x/bin", PathChange::Add, unwritable);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, "Cannot update the user PATH: No space left on device (os error 28)");
    EXPECT_EQ(unwritable.announcements, 0);
}

TEST(UserPath, the_process_path_lists_a_folder_component_by_component_and_case_counts)
{
    struct Case {
        std::optional<std::string> path;
        bool listed;
    };
    // Repeated and trailing slashes make no difference, but "/H" is not "/h", and the relative
    // "h/x/bin" does not match the absolute folder. An empty and an unset PATH both list nothing.
    for (auto const& [path, listed] : std::initializer_list<Case> {
             { "/usr/bin:/h/x/bin:/bin", true },
             { "/usr/bin:/h/x/bin/", true },
             { "/h//x///bin:", true },
             { "/H/x/bin:/usr/bin", false },
             { "h/x/bin", false },
             { "", false },
             { std::nullopt, false },
         }) {
        test_support::ScopedEnv variable("PATH", path);
        EXPECT_EQ(process_path_lists("/h/x/bin"), listed) << path.value_or("(unset)");
    }
}

namespace {

struct ProfileTest : ::testing::Test {
    // The profile path is built from the root and the store from the profile, so these three keep
    // their order.
    test_support::TempDir root { "zephrin-profile" };
    fs::path profile = root.path / ".profile";
    ProfileLineStore store { profile };

    // PATH as a POSIX shell sees it after reading the profile.
    std::string shell_path()
    {
        process::RunOptions options;
        options.spawn.program = "/bin/sh";
        // "sh" becomes $0 and the profile $1, so its path needs no quoting inside the script.
        // printf adds no newline, and the result can be compared exactly.
        options.spawn.arguments = { "-c", ". \"$1\"; printf %s \"$PATH\"", "sh", profile.string() };
        // The shell starts with a known PATH, so whatever follows /usr/bin comes from the profile.
        options.spawn.environment = { { "PATH", "/usr/bin" } };
        options.timeout = std::chrono::seconds(20);
        auto output = MUST(test_support::run_child(std::move(options)));
        EXPECT_TRUE(output.status.success()) << output.stderr_text;
        return output.stdout_text;
    }
};

} // namespace

TEST_F(ProfileTest, the_managed_line_is_added_updated_in_place_and_removed_leaving_the_rest_alone)
{
    // There is no newline at the end, so the store has to add one before its own line or the two
    // would run together.
    std::string const mine = "# mine\nexport EDITOR=vi";
    write_file_text(profile, mine);
    // 0600 is set to show that the rewrite keeps the file's mode.
    fs::permissions(profile, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(update_user_path("/h/.local/share/Tavo/bin", PathChange::Add, store));
    auto line = [](std::string const& folders) {
        return "export PATH=\"$PATH:" + folders + "\" " + std::string(PROFILE_LINE_MARKER) + "\n";
    };
    EXPECT_EQ(test_support::read_file_text(profile), mine + "\n" + line("/h/.local/share/Tavo/bin"));
    EXPECT_EQ(mode_of(profile), 0600u);

    // A line after the managed one shows whether the next update changes it in place or moves it
    // to the end.
    write_file_text(profile, test_support::read_file_text(profile) + "alias ll='ls -l'\n");
    ASSERT_TRUE(update_user_path("/h/veltrix/bin", PathChange::Add, store));
    EXPECT_EQ(test_support::read_file_text(profile),
        mine + "\n" + line("/h/.local/share/Tavo/bin:/h/veltrix/bin") + "alias ll='ls -l'\n");
    EXPECT_EQ(MUST(store.read()), "/h/.local/share/Tavo/bin;/h/veltrix/bin");

    // The trailing slash still matches the stored folder. This removal leaves one folder on the
    // line; the next one empties the list, and the whole line goes with it.
    ASSERT_TRUE(update_user_path("/h/.local/share/Tavo/bin/", PathChange::Remove, store));
    ASSERT_TRUE(update_user_path("/h/veltrix/bin", PathChange::Remove, store));
    EXPECT_EQ(test_support::read_file_text(profile), mine + "\nalias ll='ls -l'\n");
    EXPECT_EQ(MUST(store.read()), "");
    EXPECT_EQ(store.announcements(), 4);
}

TEST_F(ProfileTest, the_shell_reads_the_folders_exactly_even_with_characters_it_would_expand)
{
    // Inside double quotes a shell still acts on $, backquotes, quotes and backslashes, so the
    // line has to escape each of them. shell_path() proves the escaping with a real shell, and
    // read() must undo it.
    std::string const odd = "/h/my $HOME `x` \"q\" \\ dir/bin";
    ASSERT_TRUE(update_user_path("/h/.local/share/Tavo/bin", PathChange::Add, store));
    ASSERT_TRUE(update_user_path(odd, PathChange::Add, store));
    EXPECT_EQ(shell_path(), "/usr/bin:/h/.local/share/Tavo/bin:" + odd);
    EXPECT_EQ(MUST(store.read()), "/h/.local/share/Tavo/bin;" + odd);
}

TEST_F(ProfileTest, a_profile_kept_elsewhere_stays_a_link)
{
    auto kept = root.path / "dotfiles" / "profile";
    write_file_text(kept, "umask 022\n");
    // Replacing the file at the profile's path would turn the link into a plain file; the write
    // has to land in the target instead.
    fs::create_symlink(kept, profile);
    ASSERT_TRUE(update_user_path("/h/bin", PathChange::Add, store));
    EXPECT_TRUE(fs::is_symlink(profile));
    EXPECT_EQ(test_support::read_file_text(kept),
        "umask 022\nexport PATH=\"$PATH:/h/bin\" " + std::string(PROFILE_LINE_MARKER) + "\n");
}

TEST_F(ProfileTest, a_profile_that_cannot_be_read_or_a_folder_with_a_colon_changes_nothing)
{
    // A directory at the profile's path makes the read fail whatever rights the user running the
    // test has.
    fs::create_directories(profile);
    auto unreadable = update_user_path("/h/bin", PathChange::Add, store);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message.starts_with("Cannot open the user PATH: ")) << unreadable.error().message;
    fs::remove(profile);

    write_file_text(profile, "umask 022\n");
    // A colon separates folders on the export line, so "/h/a:b" would be read back as "/h/a" and
    // "b". The update is refused and the file keeps its text.
    auto colon = update_user_path("/h/a:b", PathChange::Add, store);
    ASSERT_FALSE(colon);
    EXPECT_TRUE(colon.error().message.starts_with("Cannot update the user PATH: ")) << colon.error().message;
    EXPECT_EQ(test_support::read_file_text(profile), "umask 022\n");
    EXPECT_EQ(store.announcements(), 0);
}
