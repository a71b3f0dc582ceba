/*
 * Installs, inspects and removes the tavo assistant and the veltrix terminal command in a
 * temporary home, and compares the results, files and user search path with what is expected. The
 * fixture lays out a resource folder with both programs and passes the installer a context that
 * points to it and to the in-memory search path. An install checks the sign-in, finds the bundled
 * program, writes the configuration, copies the program, writes a selector in the case of tavo,
 * and then sees to the path. The failure tests break one of these steps and check what the earlier
 * ones leave behind.
 */
#include "core/agent_host/cli_config.h"
#include "core/cli_install/cli_install_test_support.h"
#include "core/cli_install/cli_installer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::cli_install;
using namespace zephrin::cli_install::testing;

namespace {

std::string const TAVO_MESSAGE = "Fatto. Apri un nuovo terminale, esegui `tavo login`, poi `tavo`.";

// A private home, a resource folder holding the test double of the assistant and a
// terminal command, and the user's search path in memory.
struct InstallerTest : ::testing::Test {
    TempHome home;
    // Built from the home above it, so it has to stay declared after it. It lies beside the home
    // folder, not in it, which keeps searches of the home free of resource files.
    fs::path resources = home.root.path / "resources";
    FakeUserPath user_path;

    InstallerTest()
    {
        fs::create_directories(resources / "cli");
        fs::copy_file(fs::path(ZEPHRIN_SOURCE_DIR) / "tests" / "fixtures" / "tavo", resources / "cli" / "tavo");
        write_script(resources / "veltrix", "echo veltrix");
    }

    // Every context points to the same search path, so its value and counters carry over from one
    // call to the next within a test.
    InstallContext context() { return InstallContext { resources, &user_path }; }
    fs::path tavo_bin() const { return home.data / "Tavo" / "bin"; }
    fs::path cli_bin() const { return home.data / "veltrix" / "bin"; }
    fs::path selector() const { return home.home / ".tavo" / "active.json"; }

    records::InstallResult install_tavo(std::optional<std::string> organization = std::nullopt)
    {
        // EXPECT is used because ASSERT cannot leave a function that returns a value; after a
        // failure the caller goes on with an empty result.
        auto result = install_tavo_files(context(), "http://box/", "sign-in-ticket-42", organization);
        EXPECT_TRUE(result) << result.error().message;
        return result.value_or(records::InstallResult {});
    }
};

} // namespace

TEST_F(InstallerTest, installing_the_assistant_copies_it_writes_the_selector_and_puts_its_folder_on_the_path)
{
    // The quotes in this path must come out escaped in the selector, and the blanks around the id
    // below must be kept.
    test_support::ScopedEnv appimage("APPIMAGE", "/opt/Zephrin \"1\".AppImage");
    test_support::ScopedEnv flatpak("FLATPAK_ID", " app ");
    auto result = install_tavo();
    // onPath is true although the PATH of the process does not list the folder: adding it to the
    // user's path is enough.
    EXPECT_EQ(serialize_install_result(result),
        R"({"ok":true,"command":"tavo","installedPath":")" + (tavo_bin() / "tavo").string() + R"(","configDir":")"
            + home.config().string() + R"(","onPath":true,"message":")" + TAVO_MESSAGE + "\"}");

    EXPECT_EQ(
        test_support::read_file_text(tavo_bin() / "tavo"), test_support::read_file_text(resources / "cli" / "tavo"));
    EXPECT_TRUE((fs::status(tavo_bin() / "tavo").permissions() & fs::perms::owner_exec) != fs::perms::none);
    // The whole text is compared, so the order of the keys, the indentation and the lack of a
    // final newline are fixed too.
    EXPECT_EQ(test_support::read_file_text(selector()),
        "{\n  \"appExecutable\": \"/opt/Zephrin \\\"1\\\".AppImage\",\n  \"appName\": \"Veltrix\",\n"
        "  \"appUrl\": \"veltrix://cli-login\",\n  \"configDir\": \""
            + home.config().string() + "\",\n  \"flatpakAppId\": \" app \",\n  \"version\": 1\n}");
    EXPECT_TRUE(fs::exists(home.config() / "models.json"));
    // The user's path was empty before, so the folder stands alone without a separator.
    EXPECT_EQ(user_path.value, tavo_bin().string());
    // The token proves a sign-in and is written nowhere.
    for (auto const& entry : fs::recursive_directory_iterator(home.home)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(test_support::read_file_text(entry.path()).find("sign-in-ticket-42"), std::string::npos)
                << entry.path();
        }
    }

    // Again: the same result, the copy and the selector replaced, no second entry.
    write_file_text(tavo_bin() / "tavo", "old");
    EXPECT_EQ(serialize_install_result(install_tavo()), serialize_install_result(result));
    EXPECT_EQ(
        test_support::read_file_text(tavo_bin() / "tavo"), test_support::read_file_text(resources / "cli" / "tavo"));
    EXPECT_EQ(user_path.value, tavo_bin().string());
}

TEST_F(InstallerTest, the_selector_names_the_running_program_without_an_appimage_and_blank_flatpak_ids_as_null)
{
    struct Case {
        std::optional<std::string> appimage;
        std::optional<std::string> flatpak;
        Json executable;
        Json flatpak_id;
    };
    auto self = fs::read_symlink("/proc/self/exe").string();
    // An unset APPIMAGE gives the path of the running program, while an empty one is written as it
    // is. A flatpak id that is empty or only white space becomes null. The installs share one
    // home, so each round also replaces the selector of the round before.
    for (auto const& [appimage, flatpak, executable, flatpak_id] : std::initializer_list<Case> {
             { std::nullopt, std::nullopt, self, nullptr },
             { "", " \t", "", nullptr },
             { "/a.AppImage", "", "/a.AppImage", nullptr },
             { std::nullopt, "org.app", self, "org.app" },
         }) {
        test_support::ScopedEnv appimage_variable("APPIMAGE", appimage);
        test_support::ScopedEnv flatpak_variable("FLATPAK_ID", flatpak);
        install_tavo();
        auto written = Json::parse(test_support::read_file_text(selector()));
        EXPECT_EQ(written["appExecutable"], executable) << appimage.value_or("(unset)");
        EXPECT_EQ(written["flatpakAppId"], flatpak_id) << flatpak.value_or("(unset)");
    }
}

TEST_F(InstallerTest, a_blank_address_or_token_is_refused_before_anything_is_touched)
{
    struct Case {
        char const* address;
        char const* token;
    };
    // The third case holds an ideographic space between two plain ones, so blank means Unicode
    // white space and not just ASCII.
    for (auto const& [address, token] : std::initializer_list<Case> {
             { "   ", "token" }, { "http://box", "" }, { "http://box", " \u3000 " }, { "", "" } }) {
        // Both installers have the same signature, which lets one loop hold them to the same
        // refusal.
        for (auto install : { install_tavo_files, install_cli }) {
            auto result = install(context(), address, token, std::nullopt);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, MISSING_SIGN_IN_TEXT);
        }
    }
    EXPECT_FALSE(fs::exists(home.home / ".veltrix"));
    // The data folder does not exist until an install creates it, so its absence shows that no
    // copy was begun.
    EXPECT_FALSE(fs::exists(home.data));
    EXPECT_EQ(user_path.reads, 0);
}

TEST_F(InstallerTest, a_folder_already_on_the_process_path_leaves_the_user_path_alone)
{
    // The trailing slash must not hide the match: the folder is compared as a path, not as plain
    // text.
    test_support::ScopedEnv path("PATH", "/usr/bin:" + tavo_bin().string() + "/");
    EXPECT_TRUE(install_tavo().on_path);
    // Not even a read is made, as the process path already answers the question.
    EXPECT_EQ(user_path.reads, 0);
    EXPECT_EQ(user_path.announcements, 0);
}

TEST_F(InstallerTest, the_assistant_removes_the_copy_older_installs_left_beside_the_terminal_command)
{
    write_file_text(cli_bin() / "tavo", "old");
    write_file_text(cli_bin() / "veltrix", "keep");
    install_tavo();
    EXPECT_FALSE(fs::exists(cli_bin() / "tavo"));
    EXPECT_TRUE(fs::exists(cli_bin() / "veltrix"));
}

TEST_F(InstallerTest, a_selector_that_cannot_be_written_takes_the_fresh_copy_away_again)
{
    // A folder in the place of the selector makes the write fail with error 21, after the
    // configuration and the copy are done.
    fs::create_directories(selector());
    auto result = install_tavo_files(context(), "http://box", "token", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Cannot write the Tavo app selector: Is a directory (os error 21)");
    // The copy is undone but the configuration stays, and the user's path, which comes after the
    // selector, has not been read.
    EXPECT_FALSE(fs::exists(tavo_bin() / "tavo"));
    EXPECT_TRUE(fs::exists(home.config() / "models.json"));
    EXPECT_EQ(user_path.reads, 0);
}

TEST_F(InstallerTest, install_failures_name_the_step)
{
    // The missing program is noticed before the configuration is written, so no .veltrix folder
    // appears.
    fs::remove_all(resources / "cli");
    auto no_assistant = install_tavo_files(context(), "http://box", "token", std::nullopt);
    ASSERT_FALSE(no_assistant);
    EXPECT_EQ(no_assistant.error().message,
        "L'agente locale non è incluso in questa build (cercato `tavo` nelle risorse dell'app).");
    EXPECT_FALSE(fs::exists(home.home / ".veltrix"));

    fs::remove(resources / "veltrix");
    auto no_cli = install_cli(context(), "http://box", "token", std::nullopt);
    ASSERT_FALSE(no_cli);
    EXPECT_EQ(no_cli.error().message,
        "The terminal command is not included in this build (looked for `veltrix` in the app resources).");

    // The command is put back so that the install gets past the search and fails at the next
    // obstacle. A plain file stands where the parent of bin should be, hence error 20.
    write_script(resources / "veltrix", "true");
    write_file_text(home.data / "veltrix", "a file where the folder goes");
    auto no_folder = install_cli(context(), "http://box", "token", std::nullopt);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message, "Cannot create " + cli_bin().string() + ": Not a directory (os error 20)");
    // The configuration written before the copy stays.
    EXPECT_TRUE(fs::exists(home.config() / "models.json"));

    fs::remove(home.data / "veltrix");
    // A folder with something in it cannot be replaced by a file, so the folder for the command is
    // fine and the copy itself fails.
    fs::create_directories(cli_bin() / "veltrix" / "inside");
    auto no_copy = install_cli(context(), "http://box", "token", std::nullopt);
    ASSERT_FALSE(no_copy);
    EXPECT_TRUE(no_copy.error().message.starts_with("Cannot copy the CLI executable: ")) << no_copy.error().message;

    fs::remove_all(cli_bin() / "veltrix");
    // The last step fails here, and unlike a failed selector it leaves the copied command in
    // place.
    user_path.write_failure = "Read-only file system (os error 30)";
    auto no_path = install_cli(context(), "http://box", "token", std::nullopt);
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error().message, "Cannot update the user PATH: Read-only file system (os error 30)");
    EXPECT_TRUE(fs::exists(cli_bin() / "veltrix"));
}

TEST_F(InstallerTest, links_planted_beside_the_installed_commands_take_nothing)
{
    auto victim = home.root.path / "victim";
    write_file_text(victim, "untouched");
    // Mode 0600 differs from the 0755 of an installed command, so a mode change that reached this
    // file through a link would show below.
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    // The names earlier versions copied to: the command, the process id and a count.
    for (auto const& [folder, command] : { std::pair { cli_bin(), "veltrix" }, std::pair { tavo_bin(), "tavo" } }) {
        fs::create_directories(folder);
        // Even counts become symbolic links and odd ones hard links, giving names such as
        // .veltrix.PID.0.tmp up to .veltrix.PID.7.tmp. Writing through either kind would change
        // the text of the victim.
        for (int count = 0; count < 8; ++count) {
            auto name = fmt::format(".{}.{}.{}.tmp", command, ::getpid(), count);
            if (count % 2)
                fs::create_hard_link(victim, folder / name);
            else
                fs::create_symlink(victim, folder / name);
        }
    }

    ASSERT_TRUE(install_cli(context(), "http://box", "token", std::nullopt));
    install_tavo();

    EXPECT_EQ(test_support::read_file_text(victim), "untouched");
    EXPECT_EQ(mode_of(victim), 0600u);
    for (auto const& installed : { cli_bin() / "veltrix", tavo_bin() / "tavo" }) {
        struct stat status { };
        // lstat looks at the entry itself; stat would follow a symbolic link and report the file
        // behind it.
        ASSERT_EQ(::lstat(installed.c_str(), &status), 0) << installed;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << installed;
        // A count of one shows that the installed file is not another name of the victim.
        EXPECT_EQ(status.st_nlink, 1u) << installed;
        // The veltrix resource has mode 0744, so 0755 is set by the install and not taken over
        // from the source. The mask also covers the set-id and sticky bits.
        EXPECT_EQ(status.st_mode & 07777, 0755u) << installed;
    }
    EXPECT_EQ(test_support::read_file_text(cli_bin() / "veltrix"), test_support::read_file_text(resources / "veltrix"));
}

TEST_F(InstallerTest, installing_the_terminal_command_gives_its_own_result)
{
    auto result = install_cli(context(), "http://box", "token", "org");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(json::to_ordered_value(*result).dump(),
        R"({"ok":true,"command":"veltrix","installedPath":")" + (cli_bin() / "veltrix").string() + R"(","configDir":")"
            + home.config().string() + R"(","onPath":true,"message":"Done. Open a new terminal and run `veltrix`."})");
    EXPECT_EQ(test_support::read_file_text(cli_bin() / "veltrix"), test_support::read_file_text(resources / "veltrix"));
    EXPECT_EQ(user_path.value, cli_bin().string());
    // The selector belongs to the assistant; installing the terminal command does not write one.
    EXPECT_FALSE(fs::exists(selector()));
}

TEST_F(InstallerTest, the_terminal_command_is_looked_for_in_order_passing_over_the_running_program)
{
    // The nested folder is searched first, so this copy wins over the one the fixture put directly
    // in the resources.
    write_script(resources / "resources" / "cli" / "veltrix", "true");
    EXPECT_EQ(MUST(locate_bundled_cli(resources)), resources / "resources" / "cli" / "veltrix");
    fs::remove(resources / "resources" / "cli" / "veltrix");
    // The first candidate now leads to the test program itself, so it is passed over and the
    // search goes on to the second.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), resources / "resources" / "cli" / "veltrix");
    EXPECT_EQ(MUST(locate_bundled_cli(resources)), resources / "veltrix");
    fs::remove(resources / "veltrix");
    // Only the link to the running program is left, and that counts as nothing found.
    EXPECT_FALSE(locate_bundled_cli(resources));
    EXPECT_TRUE(
        locate_bundled_cli(std::nullopt).error().message.starts_with("Cannot resolve the app resource directory: "));
}

TEST_F(InstallerTest, status_reports_the_would_be_path_before_an_install_and_the_files_after)
{
    EXPECT_EQ(json::to_ordered_value(tavo_install_status(context())).dump(),
        R"({"command":"tavo","available":true,"installed":false,"installedPath":")" + (tavo_bin() / "tavo").string()
            + R"(","configExists":false})");
    // Without the resources nothing can be installed, yet the path where the command would go is
    // still reported.
    fs::remove_all(resources);
    EXPECT_EQ(json::to_ordered_value(cli_install_status(context())).dump(),
        R"({"command":"veltrix","available":false,"installed":false,"installedPath":")"
            + (cli_bin() / "veltrix").string() + R"(","configExists":false})");

    // A folder in the executable's place counts as installed; the status also scrubs.
    fs::create_directories(cli_bin() / "veltrix");
    // The key written here must be gone from the file after nothing more than a status call.
    write_file_text(home.config() / "models.json", R"({"providers":{"vxn":{"apiKey":"sk-live"}}})");
    auto status = cli_install_status(context());
    EXPECT_TRUE(status.installed);
    EXPECT_TRUE(status.config_exists);
    EXPECT_EQ(test_support::read_file_text(home.config() / "models.json").find("sk-live"), std::string::npos);

    // When the path cannot be worked out, the status does not fail: installedPath becomes null and
    // installed is false.
    auto unknown = cli_config_status(
        "x", []() -> ErrorOr<fs::path> { return make_error("no"); }, true);
    EXPECT_EQ(json::to_ordered_value(unknown).dump(),
        R"({"command":"x","available":true,"installed":false,"installedPath":null,"configExists":true})");
}

TEST_F(InstallerTest, uninstalling_removes_the_program_the_selector_and_the_path_entry_once)
{
    // The path lists the folder, but no program is there. The uninstall then returns false and
    // leaves the entry without reading the path.
    user_path.value = tavo_bin().string();
    EXPECT_FALSE(MUST(uninstall_tavo(context())));
    EXPECT_EQ(user_path.value, tavo_bin().string());
    EXPECT_EQ(user_path.reads, 0);

    install_tavo();
    // Entries in the stored path are separated by semicolons; removing the second one must take
    // its separator along and leave the first untouched.
    user_path.value = "/usr/games;" + tavo_bin().string();
    EXPECT_TRUE(MUST(uninstall_tavo(context())));
    EXPECT_FALSE(fs::exists(tavo_bin() / "tavo"));
    // Just the program and the selector are removed; their folders and the configuration stay.
    EXPECT_TRUE(fs::exists(tavo_bin()));
    EXPECT_FALSE(fs::exists(selector()));
    EXPECT_TRUE(fs::is_directory(home.home / ".tavo"));
    EXPECT_TRUE(fs::exists(home.config() / "settings.json"));
    EXPECT_EQ(user_path.value, "/usr/games");
    // The second call finds nothing left to remove, so the result tells whether something was
    // there.
    EXPECT_FALSE(MUST(uninstall_tavo(context())));

    // A dangling link is something to remove.
    fs::create_directories(cli_bin());
    // The target does not exist, so a check that follows links would report nothing here; the link
    // itself has to be looked at. That is also why the last line asks for a link instead of an
    // existing file.
    fs::create_symlink(home.root.path / "gone", cli_bin() / "veltrix");
    EXPECT_TRUE(MUST(uninstall_cli(context())));
    EXPECT_FALSE(fs::is_symlink(cli_bin() / "veltrix"));
}
