#include "agent/runtime/runtime_settings.h"
#include "agent/tools/ssh_run_tool.h"
#include "agent/tools/tool_result_view.h"
#include "base/async/runtime.h"
#include "support/scoped_env.h"
#include "support/set_user_id.h"
#include "support/sshd_fixture.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace zephrin;
using namespace zephrin::agent;
using test_support::has_askpass_folder;
using test_support::ScopedEnv;
using test_support::SshdServer;
using test_support::TAVO_DOUBLE;
using test_support::TempDir;
using test_support::WithSshd;
namespace fs = std::filesystem;

namespace {

// Joins the names in list order with commas, so a candidate list compares as one string; no
// servers gives an empty string.
std::string names_of(std::vector<SshServer> const& servers)
{
    std::string text;
    for (auto const& server : servers)
        text += (text.empty() ? "" : ",") + server.name;
    return text;
}

// The default command is the last argument, which is why several expected lists below end in
// "uptime".
std::vector<std::string> args_of(SshServer const& server, std::string const& command = "uptime")
{
    return MUST(ssh_command_args(server, command));
}

// A list file named by the host's settings, a private temporary folder for the password
// folders, and the double of the assistant executable as the prompt program.
struct SshToolFixture : ::testing::Test {
    TempDir dir;
    TempDir temp { "ssh-tool-tmp" };
    // Must follow temp: members are initialised in declaration order and this one reads temp.path.
    // In reverse order, the variable is released before the folder goes.
    ScopedEnv tmpdir { "TMPDIR", temp.path.string() };

    SshToolFixture()
    {
        // Only names ssh.json without creating it, so a test that has not called servers() sees an
        // empty configuration.
        agent_runtime_settings_set({ .ssh_config_file = dir.path / "ssh.json", .ssh_askpass_executable = TAVO_DOUBLE });
    }
    // The settings outlive the fixture object, so they are reset before the next test could read a
    // path into this test's folder.
    ~SshToolFixture() override { agent_runtime_settings_set({}); }

    // Replaces the whole list on each call. The temporary stream closes at the end of the
    // statement, so the file is complete when this returns.
    void servers(Json list) const { std::ofstream(dir.path / "ssh.json") << Json { { "servers", list } }.dump(); }

    // Leaves runtime and sequence unset; a caller that wants the call to run on a Runtime fills
    // them in.
    std::shared_ptr<ToolContext> context(std::stop_token cancel = {}) const
    {
        auto context = std::make_shared<ToolContext>();
        context->root = dir.path.string();
        context->cwd = dir.path.string();
        context->cancel = std::move(cancel);
        return context;
    }

    // Runs the call on a runtime the test turns, then on one with threads of its own,
    // which must end it alike.
    std::string run(Json arguments, std::stop_token cancel = {}) const
    {
        // Both passes share one stop state and run the same command, so a command given to run()
        // has to give the same output twice.
        auto turned = context(cancel);
        auto outcome = zephrin::agent::test::model_view(
            zephrin::agent::test::run_tool(std::make_shared<SshRunTool>(), arguments, *turned));
        EXPECT_TRUE(outcome);
        EXPECT_FALSE(turned->cwd_report);

        Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1 });
        auto on_runtime = context(cancel);
        on_runtime->runtime = &runtime;
        on_runtime->sequence = runtime.make_sequence();
        std::promise<ToolOutput> ended;
        zephrin::agent::test::start_tool(std::make_shared<SshRunTool>(), std::make_shared<Json const>(arguments),
            on_runtime, [&ended](ToolOutput result) { ended.set_value(std::move(result)); });
        auto result = ended.get_future();
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        // The check below then keeps get() from blocking on a call that never ended.
        EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            EXPECT_EQ(zephrin::agent::test::model_view(result.get()), outcome) << "on the runtime";
        }
        EXPECT_FALSE(on_runtime->cwd_report);
        return outcome.value_or("");
    }
};

// The fixture with a real sshd and the client wrapper first on PATH.
struct SshdFixture : WithSshd<SshToolFixture> {
    // Optional because the variable can only be set in SetUp, once the base has finished its own.
    std::optional<ScopedEnv> record;
    TempDir askpass_records { "askpass-records" };

    void SetUp() override
    {
        // A skip or fatal failure in the base SetUp only leaves that function, so this one has to
        // ask before it goes on.
        WithSshd::SetUp();
        if (set_up_stopped())
            return;
        record.emplace("TAVO_DOUBLE_RECORD", askpass_records.path.string());
    }

    Json key_server(std::string name = "keyed") const
    {
        return { { "name", name }, { "host", "127.0.0.1" }, { "port", sshd->port() }, { "user", sshd->key_user() },
            { "identityFile", sshd->client_key().string() } };
    }
    // The password field is what switches ssh_command_args from key login to password login; no
    // identity file is given here.
    Json password_server(std::string const& password) const
    {
        return { { "name", "pw" }, { "host", "127.0.0.1" }, { "port", sshd->port() }, { "user", sshd->password_user() },
            { "password", password } };
    }
};

} // namespace

TEST(SshRunTool, aliases_resolve_exactly_then_by_id_then_loosely)
{
    // "prod db" and "Prod DB" differ only in case, so the result shows which of two equal matches
    // wins.
    std::vector<SshServer> const servers = {
        { .name = "prod db", .host = "db1" },
        { .name = "prod cache", .host = "c1" },
        { .name = "Prod DB", .host = "other" },
        { .name = "edge", .host = "10.1.2.3", .id = "SRV-7" },
    };
    struct Case {
        char const* alias;
        char const* chosen;
        char const* candidates;
    };
    Case const cases[] = {
        { "  PROD DB ", "prod db", "" },
        { "srv-7", "edge", "" },
        { "prod", "", "prod db,prod cache,Prod DB" },
        { "cache", "prod cache", "" },
        { "cach", "prod cache", "" },
        { "ca", "", "" },
        { "10 1 2 3", "edge", "" },
        { "10.1.2.3", "edge", "" },
        { "!!!", "", "" },
        { "deploy@db1", "", "" },
    };
    for (auto const& c : cases) {
        auto resolution = ssh_resolve_server(servers, c.alias);
        // An empty chosen name stands for no server resolved.
        EXPECT_EQ(resolution.server ? resolution.server->name : "", c.chosen) << c.alias;
        EXPECT_EQ(names_of(resolution.candidates), c.candidates) << c.alias;
    }
    // Lower case, with each run of other characters turned into one space and none left at the
    // end: "_" and " (" become single spaces and ")" disappears.
    EXPECT_EQ(normalize_server_alias("Prod_DB (EU)"), "prod db eu");
    EXPECT_EQ(normalize_server_alias("Café-Prod"), "cafe prod");
    EXPECT_EQ(normalize_server_alias("Über-Host"), "u ber host");
}

TEST(SshRunTool, the_argument_list_ends_options_before_the_destination)
{
    // Fixes what "~" expands to in the identity file below.
    ScopedEnv home("HOME", "/home/me");
    EXPECT_EQ(args_of({ .name = "n", .host = "db1", .port = "2222", .user = "deploy" }, "echo hi"),
        (std::vector<std::string> { "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
            "StrictHostKeyChecking=accept-new", "-p", "2222", "--", "deploy@db1", "echo hi" }));
    // Fields are trimmed first: a blank user leaves the destination as "h" without "@", and "~/"
    // is expanded after the spaces are gone. A named key also brings IdentitiesOnly=yes, so ssh
    // offers no other agent keys.
    EXPECT_EQ(args_of({ .name = "n", .host = " h ", .user = " ", .identity_file = " ~/keys/id_ed25519 " }),
        (std::vector<std::string> { "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
            "StrictHostKeyChecking=accept-new", "-i", "/home/me/keys/id_ed25519", "-o", "IdentitiesOnly=yes", "--", "h",
            "uptime" }));
    // Nine is three "-o" pairs plus "--", host and command, so a blank identity file adds neither
    // "-i" nor IdentitiesOnly.
    EXPECT_EQ(args_of({ .name = "n", .host = "h", .identity_file = "   " }).size(), 9u);
    // A password takes precedence: the key "/k" is dropped and public key login is turned off.
    // BatchMode has to be "no", since ssh asks for no password in batch mode.
    EXPECT_EQ(args_of({ .name = "n", .host = "h", .identity_file = "/k", .password = "pw" }),
        (std::vector<std::string> { "-o", "BatchMode=no", "-o", "ConnectTimeout=10", "-o",
            "StrictHostKeyChecking=accept-new", "-o", "PreferredAuthentications=password,keyboard-interactive", "-o",
            "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "--", "h", "uptime" }));

    // A host or user that starts with a dash is refused outright, not just placed after "--". The
    // second user has a leading space, so the check must look past it.
    for (auto const& server : { SshServer { .name = "n", .host = "-oProxyCommand=touch /tmp/x" },
             SshServer { .name = "n", .host = "h", .user = " -oProxyCommand=x" } })
        EXPECT_FALSE(ssh_command_args(server, "uptime"));
}

TEST_F(SshToolFixture, description_and_schema_list_the_configured_names)
{
    // One tool object serves the whole test: the list written later must show up in it, so
    // description and schema cannot be fixed at construction.
    SshRunTool tool;
    EXPECT_EQ(tool.description().find("Currently configured"), std::string::npos);
    EXPECT_FALSE(tool.parameters()["properties"]["server"].contains("enum"));

    servers({ { { "name", "prod db" }, { "host", "db1" } }, { { "name", "staging-1" }, { "host", "s1" } } });
    EXPECT_NE(
        tool.description().find(R"(Currently configured: "prod db", "staging-1". Commands run)"), std::string::npos);
    auto schema = tool.parameters();
    EXPECT_EQ(schema["properties"]["server"]["enum"], Json({ "prod db", "staging-1" }));
    EXPECT_EQ(schema["required"], Json({ "server", "command" }));
    EXPECT_EQ(tool.summary_arg({ { "command", "ls" } }), "?: ls");
    EXPECT_EQ(tool.summary_arg({ { "server", "prod db" }, { "command", "ls" } }), "prod db: ls");
}

TEST_F(SshToolFixture, calls_that_cannot_run_say_why_before_anything_starts)
{
    // No list file exists yet at this point.
    EXPECT_EQ(run({ { "server", "x" }, { "command", "ls" } }),
        "[error] No SSH servers are configured. The user can add them in the app under Impostazioni \u2192 Codice "
        "\u2192 Server SSH.");

    // If the third host ever reached ssh as an option, its proxy command would create the file
    // "owned", which is checked for below.
    servers({ { { "name", "prod db" }, { "host", "db1" } }, { { "name", "prod cache" }, { "host", "c1" } },
        { { "name", "evil" }, { "host", "-oProxyCommand=touch " + (dir.path / "owned").string() } } });
    // The alias is quoted as it was passed, with its spaces, and every configured name is listed.
    EXPECT_EQ(run({ { "server", " nope " }, { "command", "ls" } }),
        R"([error] Unknown server " nope ". Configured display names (spaces and hyphens are valid): "prod db", )"
        R"("prod cache", "evil")");
    // Only the two matching names are offered here; "evil" is left out.
    EXPECT_EQ(run({ { "server", "prod" }, { "command", "ls" } }),
        R"([error] Ambiguous server alias "prod". Pass one exact configured display name: "prod db", "prod cache")");
    EXPECT_TRUE(run({ { "server", "evil" }, { "command", "ls" } }).starts_with("[error] The SSH host must not begin"));
    EXPECT_FALSE(fs::exists(dir.path / "owned"));

    std::stop_source stop;
    // Stopped before the call begins. The server name is valid, so the message can only come from
    // the stop.
    stop.request_stop();
    EXPECT_EQ(run({ { "server", "prod db" }, { "command", "ls" } }, stop.get_token()),
        "[error] SSH command aborted before it started.");
}

TEST_F(SshdFixture, a_remote_command_that_fails_reports_its_code_and_output)
{
    servers({ key_server() });
    EXPECT_EQ(run({ { "server", "keyed" }, { "command", "echo hello; exit 1" } }),
        "[error] SSH command exited with code 1.\nhello");
    // Success without output still gives the model some text; the sshd log is printed only if the
    // check fails.
    EXPECT_EQ(run({ { "server", "keyed" }, { "command", "true" } }), "(no output)") << sshd->log();
    // Exit code 0 with text on stderr is not an error, so the output is labelled but has no error
    // prefix.
    EXPECT_EQ(run({ { "server", "keyed" }, { "command", "echo oops >&2" } }), "[stderr]\noops");
}

TEST_F(SshdFixture, a_closed_port_is_a_connection_failure)
{
    auto closed = key_server();
    // Everything but the port stays valid, so the failure is the connection's. ssh uses exit code
    // 255 for its own errors.
    closed["port"] = MUST(SshdServer::closed_port());
    servers({ closed });
    auto result = run({ { "server", "keyed" }, { "command", "true" } });
    EXPECT_TRUE(result.starts_with("[error] SSH connection/authentication failed (exit 255). Check the host and "
                                   "authentication settings in the app.\n[stderr]\n"))
        << result;
}

TEST_F(SshdFixture, a_password_login_goes_through_the_prompt_program_and_leaves_no_trace)
{
    servers({ password_server(sshd->password()) });
    // The remote account name as output proves that the login happened as the password user.
    EXPECT_EQ(run({ { "server", "pw" }, { "command", "id -un" } }), sshd->password_user());
    EXPECT_FALSE(has_askpass_folder(temp.path));

    // The prompt program answered; the password reached it only through its file.
    auto records = sshd->recorded_client_runs();
    EXPECT_NE(records.find("SSH_ASKPASS=" + TAVO_DOUBLE), std::string::npos);
    EXPECT_EQ(records.find(sshd->password()), std::string::npos);
    // Without this flag the loop would pass on an empty folder, that is, if the prompt program had
    // never run.
    bool prompted = false;
    for (auto const& entry : fs::directory_iterator(askpass_records.path)) {
        prompted = true;
        std::ifstream in(entry.path());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find(sshd->password()), std::string::npos);
    }
    EXPECT_TRUE(prompted);
}

TEST_F(SshdFixture, a_wrong_password_fails_once_and_leaves_no_folder)
{
    servers({ password_server("not-the-password") });
    auto result = run({ { "server", "pw" }, { "command", "true" } });
    EXPECT_TRUE(result.starts_with("[error] SSH connection/authentication failed (exit 255).")) << result;
    EXPECT_FALSE(has_askpass_folder(temp.path));
}

TEST_F(SshdFixture, a_run_past_its_time_limit_is_killed_and_its_password_folder_removed)
{
    servers({ password_server(sshd->password()) });
    // The 500 ms asked for are raised to 1000, as the message shows. The remote sleep far outlasts
    // that, so only the kill can end the run.
    auto result = run({ { "server", "pw" }, { "command", "sleep 60" }, { "timeout_ms", 500 } });
    EXPECT_TRUE(result.starts_with("[error] Command timed out after 1000ms and was killed.")) << result;
    EXPECT_FALSE(has_askpass_folder(temp.path));
}

// Whether the process runs (a zombie has ended).
static bool process_runs(pid_t pid)
{
    // For a process that is gone the file cannot be opened, the text stays empty and the answer is
    // false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The name in parentheses may itself contain ")" or spaces, so the last ")" is searched. In
    // "42 (sh) S 1" it is at index 6 and the state letter at index 8.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The local side of a run is bound like every child of the agent: a set-user-id program
// it starts gains no rights.
TEST_F(SshToolFixture, the_local_ssh_gains_no_rights_through_a_set_user_id_program)
{
    TempDir bin("fake-ssh");
    // The script switches to another user to start the program, so others need to read and enter
    // this folder.
    fs::permissions(bin.path, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    test_support::SetUserIdProgram sudo(bin.path, "sudo");
    if (sudo.unavailable())
        GTEST_SKIP() << *sudo.unavailable();
    {
        // The inner block closes the script before it is run: that writes out its text, and Linux
        // refuses to execute a file still open for writing.
        std::ofstream script(bin.path / "ssh");
        script << "#!/bin/sh\ngrep NoNewPrivs /proc/self/status\n"
               << test_support::SetUserIdProgram::as_nobody(sudo.program().string()) << "\n";
    }
    fs::permissions(bin.path / "ssh", fs::perms::owner_all);
    // The folder comes first so that its ssh is found before a real one; the old PATH stays for
    // grep and the other programs the script uses.
    ScopedEnv path("PATH", bin.path.string() + ":" + std::getenv("PATH"));
    servers({ { { "name", "box" }, { "host", "127.0.0.1" } } });

    auto output = run({ { "server", "box" }, { "command", "id" } });
    EXPECT_TRUE(output.starts_with("NoNewPrivs:\t1\n")) << output;
    // Shows that the program really ran, as user 65534; otherwise the missing GAINED text below
    // would prove nothing.
    EXPECT_NE(output.find("uid=65534"), std::string::npos) << output;
    EXPECT_EQ(output.find(test_support::SetUserIdProgram::GAINED), std::string::npos) << output;
}

// A stand-in ssh that never ends, with a child of its own: on a runtime with one blocking
// thread, file work runs while it waits, and the turn's stop ends both at once.
TEST_F(SshToolFixture, on_the_runtime_ssh_holds_no_blocking_thread_and_a_stop_kills_its_tree_at_once)
{
    TempDir bin("fake-ssh");
    {
        std::ofstream script(bin.path / "ssh");
        // Records the shell's own pid and that of its background sleep; "wait" keeps the shell
        // alive as the parent.
        script << "#!/bin/sh\necho $$ > '" << (bin.path / "ssh.pid").string() << "'\nsleep 300 &\necho $! > '"
               << (bin.path / "sleep.pid").string() << "'\nwait\n";
    }
    fs::permissions(bin.path / "ssh", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.path.string() + ":" + std::getenv("PATH"));
    servers({ { { "name", "box" }, { "host", "127.0.0.1" } } });

    // With a single blocking thread, a tool that occupied it while waiting for ssh would hold up
    // the empty job submitted below.
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1 });
    std::stop_source stop;
    auto call = context(stop.get_token());
    call->runtime = &runtime;
    call->sequence = runtime.make_sequence();
    std::promise<ToolOutput> ended;
    zephrin::agent::test::start_tool(std::make_shared<SshRunTool>(),
        std::make_shared<Json const>(Json { { "server", "box" }, { "command", "uptime" } }), call,
        [&ended](ToolOutput result) { ended.set_value(std::move(result)); });

    // Polls because the redirection creates the file before the pid is written; an empty file
    // fails to parse and is tried again. Returns 0 after ten seconds.
    auto read_pid = [&](char const* name) -> pid_t {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t pid = 0;
            if (std::ifstream(bin.path / name) >> pid && pid > 0)
                return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    };
    pid_t ssh = read_pid("ssh.pid");
    pid_t sleeper = read_pid("sleep.pid");
    ASSERT_GT(ssh, 0);
    ASSERT_GT(sleeper, 0);

    std::promise<void> file_work;
    auto asked = std::chrono::steady_clock::now();
    // A fresh sequence keeps this job from being ordered behind the call itself.
    runtime.run_blocking([] {}, runtime.make_sequence(), [&file_work] { file_work.set_value(); });
    ASSERT_EQ(file_work.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));

    auto result = ended.get_future();
    // The ssh call must still be pending here, or the quick job above would say nothing about the
    // blocking thread.
    EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Two seconds is far below the script's 300, so the end comes from the stop and not from the
    // script.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
    EXPECT_EQ(zephrin::agent::test::model_view(result.get()), "[error] Command aborted.");
    // Checked once without polling: both processes must already have ended when the result is
    // delivered.
    EXPECT_FALSE(process_runs(ssh));
    EXPECT_FALSE(process_runs(sleeper));
}
