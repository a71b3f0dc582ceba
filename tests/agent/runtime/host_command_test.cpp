/*
 * Checks how host_command turns a program and its settings into spawn options, and what the child
 * sees when those options are run. FLATPAK_ID decides between a direct start and one through
 * flatpak-spawn, and also which folder tool_temp_dir gives, so the ScopedEnv objects must be alive
 * before these functions are called. Folder probing and the runtime settings are tested here too;
 * the settings are shared by the whole process, so that test ends by clearing them.
 */
#include "agent/runtime/child_process.h"
#include "agent/runtime/host_command.h"
#include "agent/runtime/runtime_settings.h"

#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::agent;
using zephrin::test_support::ScopedEnv;
using zephrin::test_support::TempDir;

namespace {

// A direct start gives the child both lists, while inside a sandbox only the forwarded pair is
// passed on as --env. LANG tells the two apart: it must show in the output of env and be missing
// from the flatpak-spawn arguments.
ChildEnv const SHELL_ENV { .inherited = { { "PATH", "/usr/bin:/bin" }, { "LANG", "C" } },
    .forwarded = { { "TAVO_LOCAL_AGENT", "1" } } };

ProcessRunResult run_child(process::SpawnOptions const& command)
{
    test_support::TurnedRuntime turned;
    return turned.run(run_child_process(turned.runtime, command, 10000, {}));
}

} // namespace

TEST(HostCommand, the_plain_form_runs_the_program_with_exactly_the_given_environment)
{
    // Unset so that the direct form is tested even when the tests themselves run inside Flatpak.
    ScopedEnv no_sandbox("FLATPAK_ID", std::nullopt);
    // Set only in the test's own process; if it reached the child, the exact comparison of env's
    // output below would fail.
    ScopedEnv secret("AGENT_TEST_SECRET", "do-not-pass");
    TempDir dir;
    auto command = host_command("cmd", { "/d", "/c" }, dir.path, SHELL_ENV);
    EXPECT_EQ(command.program, "cmd");
    EXPECT_EQ(command.arguments, (std::vector<std::string> { "/d", "/c" }));
    EXPECT_EQ(command.working_directory, dir.path);
    EXPECT_EQ(command.stdin_stream, process::Stream::Null);

    auto env = run_child(host_command("/usr/bin/env", {}, dir.path, SHELL_ENV));
    EXPECT_EQ(env.stdout_text, "PATH=/usr/bin:/bin\nLANG=C\nTAVO_LOCAL_AGENT=1\n");
    auto pwd = run_child(host_command("/bin/pwd", {}, dir.path, SHELL_ENV));
    EXPECT_EQ(pwd.stdout_text, dir.path.string() + "\n");
}

// Inside a sandbox the child goes through flatpak-spawn; a recording stand-in on PATH
// shows what it is asked to do.
TEST(HostCommand, inside_a_sandbox_the_child_goes_through_flatpak_spawn_with_the_forwarded_pairs_only)
{
    TempDir dir;
    auto bin = dir.path / "bin";
    std::filesystem::create_directories(bin);
    auto log = dir.path / "spawn.log";
    {
        // The inner block closes the file before it is run, because Linux refuses to execute a
        // file that is open for writing. Each argument gets its own line in the log, so a wrongly
        // joined or split one shows.
        std::ofstream script(bin / "flatpak-spawn");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log.string() << "'\necho ran\n";
    }
    ::chmod((bin / "flatpak-spawn").c_str(), 0755);

    ScopedEnv sandbox("FLATPAK_ID", "org.example.App");
    ScopedEnv cache("XDG_CACHE_HOME", (dir.path / "cache").string());
    // The recording script's folder comes first, so it is found before an installed flatpak-spawn.
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

    auto work = dir.path / "work";
    std::filesystem::create_directories(work);
    auto command = host_command("bash", { "-c", "pwd" }, work, SHELL_ENV);
    EXPECT_EQ(command.program, "flatpak-spawn");
    EXPECT_FALSE(command.working_directory) << "flatpak-spawn keeps the program's own folder";
    EXPECT_EQ(command.inherit_environment, process::InheritEnvironment::Yes);

    auto result = run_child(command);
    EXPECT_EQ(result.stdout_text, "ran\n");
    std::string logged = test_support::read_file_text(log);
    auto temp = dir.path / "cache" / "tavo-tmp";
    // TMPDIR is added although SHELL_ENV does not name it, and points into the cache folder set
    // above.
    EXPECT_EQ(logged,
        "--host\n--watch-bus\n--directory=" + work.string()
            + "\n--env=TAVO_LOCAL_AGENT=1\n--env=TMPDIR=" + temp.string() + "\nbash\n-c\npwd\n");
    EXPECT_TRUE(std::filesystem::is_directory(temp));
}

TEST(ToolTempDir, is_the_system_folder_outside_a_sandbox_and_the_cache_folder_inside)
{
    TempDir dir;
    {
        ScopedEnv no_sandbox("FLATPAK_ID", std::nullopt);
        ScopedEnv tmp("TMPDIR", dir.path.string());
        EXPECT_EQ(tool_temp_dir(), dir.path);
    }
    {
        ScopedEnv sandbox("FLATPAK_ID", "");
        ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
        ScopedEnv home("HOME", dir.path.string());
        EXPECT_EQ(tool_temp_dir(), dir.path / ".cache" / "tavo-tmp");
        EXPECT_TRUE(std::filesystem::is_directory(dir.path / ".cache" / "tavo-tmp"));
    }
    {
        // A cache folder that cannot be made falls back to the system's.
        ScopedEnv sandbox("FLATPAK_ID", "x");
        // No folder can be created under /proc, not even by root.
        ScopedEnv blocked("XDG_CACHE_HOME", "/proc/no-such-place");
        ScopedEnv tmp("TMPDIR", dir.path.string());
        EXPECT_EQ(tool_temp_dir(), dir.path);
    }
}

TEST(FolderAccessProbe, tells_readable_and_writable_folders_and_leaves_nothing_behind)
{
    TempDir dir;
    auto access = folder_access_probe(dir.path);
    EXPECT_TRUE(access.readable);
    EXPECT_TRUE(access.writable);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));

    EXPECT_FALSE(folder_access_probe(dir.path / "missing").readable);

    // Root passes over permission bits, so the refusal can be seen only as another user.
    if (::geteuid() != 0) {
        auto locked = dir.path / "locked";
        std::filesystem::create_directory(locked);
        // Write and execute without read: files could be made here, but the folder cannot be
        // listed.
        std::filesystem::permissions(locked, std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);
        auto denied = folder_access_probe(locked);
        EXPECT_FALSE(denied.readable);
        EXPECT_FALSE(denied.writable) << "a folder that cannot be listed is not writable either";
    }
}

TEST(AgentRuntimeSettings, start_empty_and_each_set_replaces_the_whole_record)
{
    // A name of blanks counts as not given, so the built-in one is used; the product name is
    // trimmed to "Acme".
    ScopedEnv name("TAVO_ASSISTANT_NAME", "   ");
    ScopedEnv product("TAVO_PRODUCT_NAME", "  Acme  ");
    EXPECT_FALSE(agent_runtime_settings_get().config_dir);
    EXPECT_EQ(assistant_display_name(), "Tavo");
    EXPECT_EQ(product_display_name(), "Acme");

    // Filled in completely, so that a merge of the two records would show in the fields the second
    // leaves out.
    agent_runtime_settings_set({ .assistant_name = "Tavo",
        .product_name = "Veltrix",
        .config_dir = "/a",
        .ssh_config_file = "/a/ssh.json",
        .ssh_askpass_executable = "/bin/askpass" });
    agent_runtime_settings_set({ .assistant_name = "Aria",
        .product_name = {},
        .config_dir = "/b",
        .ssh_config_file = {},
        .ssh_askpass_executable = {} });
    auto settings = agent_runtime_settings_get();
    EXPECT_EQ(settings.config_dir, std::filesystem::path("/b"));
    EXPECT_FALSE(settings.ssh_config_file) << "fields the new record leaves out are gone";
    EXPECT_FALSE(settings.ssh_askpass_executable);
    EXPECT_EQ(assistant_display_name(), "Aria");
    // The second record gives no product name, so the environment's is used again.
    EXPECT_EQ(product_display_name(), "Acme");
    agent_runtime_settings_set({});
}
