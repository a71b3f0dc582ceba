/*
 * Exercises the folder access checks from three sides: the shell arguments they build, their
 * answers for real temporary folders, scripts and a double of the executable, and the reading of a
 * JSON answer. Three helpers each make a fresh TurnedRuntime, hand its runtime to one asynchronous
 * check and turn it until the result is there, so the tests read as plain calls. The checks look
 * at the real file system and environment, so a test prepares files and variables before it calls
 * a helper. Several tests then scan the folder, since a check must not leave its probe file
 * behind.
 */
#include "core/agent_host/folder_preflight.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::agent_host;
using records::FolderAccessState;
namespace fs = std::filesystem;
using test_support::ScopedEnv;

namespace {

// The stream is a temporary, closed at the end of its own statement. The script must not be open
// for writing when it is run, because Linux refuses to execute such a file. The permissions then
// add the owner's execute bit.
fs::path write_script(fs::path const& path, std::string const& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The prefix is shorter than the one of the shell probe, so other files of the same family are
// found too. The folder must exist, as this form of directory_iterator throws when it cannot open
// it.
bool has_probe_files(fs::path const& folder)
{
    for (auto const& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".tavo-"))
            return true;
    return false;
}

// The checks' runtime forms, turned to their end on the test's thread.
bool probe_writes(
    fs::path const& folder, agent::PreferredShell const& shell, std::chrono::milliseconds limit = SHELL_PROBE_LIMIT)
{
    test_support::TurnedRuntime turned;
    return turned.run(shell_write_probe(turned.runtime, folder, shell, limit));
}

records::PreflightResult host_check(std::string const& cwd)
{
    test_support::TurnedRuntime turned;
    return turned.run(agent_host_preflight(turned.runtime, cwd));
}

records::PreflightResult executable_check_of(std::optional<fs::path> const& resource_folder, std::string const& cwd,
    std::chrono::milliseconds limit = EXECUTABLE_CHECK_LIMIT)
{
    test_support::TurnedRuntime turned;
    return turned.run(agent_preflight(turned.runtime, resource_folder, cwd, limit));
}

} // namespace

TEST(FolderPreflight, the_probe_scripts_name_the_file_twice_for_each_kind_of_shell)
{
    auto name = shell_probe_name();
    EXPECT_TRUE(name.starts_with(".tavo-shell-check-"));
    // The prefix has 18 characters and 32 more follow it. The next check needs two calls to
    // differ, so that two probes in one folder do not meet on the same file.
    EXPECT_EQ(name.size(), 18u + 32u);
    EXPECT_NE(name, shell_probe_name());
    // Joined by &&, the removal runs only after the file was made, and the exit status is zero
    // only if both steps worked.
    EXPECT_EQ(shell_probe_arguments(agent::ShellKind::Bash, "N"),
        (std::vector<std::string> { "-c", "touch 'N' && rm -f 'N'" }));
    // PowerShell carries on after many errors by default. With the preference set to Stop, a
    // failed New-Item ends the command and does not fall through to the removal.
    EXPECT_EQ(shell_probe_arguments(agent::ShellKind::PowerShell, "N"),
        (std::vector<std::string> { "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
            "$ErrorActionPreference='Stop'; New-Item -ItemType File -Path 'N' | Out-Null; Remove-Item -LiteralPath "
            "'N'" }));
    // Double quotes are used here because cmd does not treat single quotes as quotes. The /d
    // switch keeps AutoRun commands from running first.
    EXPECT_EQ(shell_probe_arguments(agent::ShellKind::Cmd, "N"),
        (std::vector<std::string> { "/d", "/c", "type nul > \"N\" && del \"N\"" }));
}

TEST(FolderPreflight, the_host_check_reports_ready_a_missing_folder_and_the_real_platform)
{
    test_support::TempDir folder;
    auto ready = host_check(folder.path.string());
    EXPECT_EQ(ready.reason, FolderAccessState::Ready);
    EXPECT_TRUE(ready.supported && ready.available && ready.readable && ready.writable);
    EXPECT_EQ(ready.platform, "linux");
    EXPECT_FALSE(ready.message);
    EXPECT_FALSE(has_probe_files(folder.path));

    // The trailing slash is there on purpose: the answer must repeat the folder text as it was
    // given, not a tidied path.
    auto missing = host_check((folder.path / "gone").string() + "/");
    EXPECT_EQ(missing.reason, FolderAccessState::ReadDenied);
    EXPECT_EQ(missing.cwd, (folder.path / "gone").string() + "/");
    EXPECT_FALSE(missing.readable || missing.writable);
    EXPECT_EQ(missing.message, READ_DENIED_TEXT);
}

TEST(FolderPreflight, the_host_check_under_a_sandbox_refuses_a_folder_outside_home)
{
    test_support::TempDir home;
    // A temporary folder of this kind gives Ready in the test before, so the refusal here comes
    // from where the folder lies and not from its permissions.
    test_support::TempDir outside;
    ScopedEnv sandbox("FLATPAK_ID", "app.test");
    ScopedEnv home_variable("HOME", home.path.string());
    auto answer = host_check(outside.path.string());
    EXPECT_EQ(answer.reason, FolderAccessState::OutsideHome);
    EXPECT_EQ(answer.message, SANDBOX_TEXT);
    EXPECT_FALSE(answer.readable || answer.writable);
}

TEST(FolderPreflight, a_shell_that_fails_or_hangs_gives_no_write_and_leaves_no_probe_file)
{
    test_support::TempDir folder;
    test_support::TempDir tools;
    // Makes the file (the last argument names it) and then fails before removing it.
    auto failing = write_script(tools.path / "failing", R"(touch .tavo-shell-check-left; eval "$2"; exit 1)");
    // With exec the shell becomes sleep itself, so there is one process for the time limit to end
    // and no child that could live on for the 60 seconds.
    auto hanging = write_script(tools.path / "hanging", "exec sleep 60");
    // The script gets -c as $1 and the probe's text as $2. The eval therefore makes and removes
    // the probe's own file, and the exit code 1 alone must turn the answer to false.
    EXPECT_FALSE(probe_writes(folder.path, { failing.string(), false, agent::ShellKind::Bash }));
    EXPECT_FALSE(
        probe_writes(folder.path, { hanging.string(), false, agent::ShellKind::Bash }, std::chrono::milliseconds(300)));
    // A shell that cannot be started counts as no write access and does not surface as an error.
    EXPECT_FALSE(probe_writes(folder.path, { "/nonexistent/shell", false, agent::ShellKind::Bash }));
    // The same folder with a working shell gives true, which shows that the false answers above
    // came from the shells and not from the folder.
    EXPECT_TRUE(probe_writes(folder.path, { "/bin/sh", false, agent::ShellKind::Bash }));
    // The failing script made this file under a fixed name that the probe does not know. It goes
    // first, so that the scan sees just what the probes themselves left.
    fs::remove(folder.path / ".tavo-shell-check-left");
    EXPECT_FALSE(has_probe_files(folder.path));
}

TEST(FolderPreflight, the_executables_answer_is_read_strictly)
{
    // Only a JSON true grants a right: the text "true" and the number 1 both count as false. A
    // refused read outranks the write, so readable false with writable true is still ReadDenied. A
    // bare true is valid JSON without the two fields and gives ReadDenied, while text that does
    // not parse, such as "checking...", gives CheckFailed.
    struct Case {
        char const* output;
        FolderAccessState reason;
        bool readable;
        bool writable;
    } const cases[] = {
        { R"( {"readable": true, "writable": true, "extra": 1} )", FolderAccessState::Ready, true, true },
        { R"({"readable": true, "writable": false})", FolderAccessState::WriteDenied, true, false },
        { R"({"readable": false, "writable": true})", FolderAccessState::ReadDenied, false, true },
        { R"({"readable": "true", "writable": 1})", FolderAccessState::ReadDenied, false, false },
        { "true", FolderAccessState::ReadDenied, false, false },
        { "", FolderAccessState::CheckFailed, false, false },
        { "checking...", FolderAccessState::CheckFailed, false, false },
    };
    for (auto const& c : cases) {
        auto answer = preflight_from_answer("/w", c.output);
        EXPECT_EQ(answer.reason, c.reason) << c.output;
        EXPECT_EQ(answer.readable, c.readable) << c.output;
        EXPECT_EQ(answer.writable, c.writable) << c.output;
        // Available says that the executable was there to ask, so a bad answer does not clear it.
        EXPECT_TRUE(answer.available);
    }
    EXPECT_EQ(preflight_from_answer("/w", "x").message, INVALID_ANSWER_TEXT);
}

TEST(FolderPreflight, the_executable_check_runs_the_double_and_stops_one_that_hangs)
{
    test_support::TempDir root;
    fs::create_symlink(fs::path(ZEPHRIN_SOURCE_DIR) / "tests/fixtures/tavo", root.path / "tavo");
    auto ready = executable_check_of(root.path, root.path.string());
    EXPECT_EQ(ready.reason, FolderAccessState::Ready);

    // This subfolder was not created, so there is no executable in it, and the answer differs from
    // that of one that ran and failed.
    auto missing = executable_check_of(root.path / "empty", root.path.string());
    EXPECT_EQ(missing.reason, FolderAccessState::RuntimeUnavailable);
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.message, MISSING_RUNTIME_TEXT);

    {
        // The inner block ends this variable before the slow case, where the double has to hang
        // and not fail.
        ScopedEnv failing("TAVO_DOUBLE_FAIL", "broken");
        auto failed = executable_check_of(root.path, root.path.string());
        EXPECT_EQ(failed.reason, FolderAccessState::CheckFailed);
        EXPECT_EQ(failed.message, INVALID_ANSWER_TEXT);
    }
    ScopedEnv slow("TAVO_DOUBLE_SLEEP", "30");
    // The double sleeps 30 seconds against a limit of 500 milliseconds, so the answer can only
    // come from the limit.
    auto hung = executable_check_of(root.path, root.path.string(), std::chrono::milliseconds(500));
    EXPECT_EQ(hung.reason, FolderAccessState::CheckFailed);
    EXPECT_TRUE(hung.message->starts_with("Impossibile verificare i permessi di Tavo: ")) << *hung.message;
}
