/*
 * Exercises the stored list of SSH servers and the connection test made from one entry of it. The
 * list tests read and write a file under a temporary HOME. The plan and verdict tests check the
 * two pure ends of a connection test, the ssh arguments built from an entry and the message drawn
 * from exit code and output, without starting ssh. The SshTestFixture tests then run the whole
 * command against a real sshd, where a failed login is a result with ok unset, while a test that
 * can't be started is an error.
 */
#include "base/process/process.h"
#include "core/ssh_servers/ssh_server_commands.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/sshd_fixture.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

using namespace zephrin;
using namespace zephrin::ssh_servers;
using test_support::has_askpass_folder;
using test_support::ScopedEnv;
using test_support::SshdServer;
using test_support::TAVO_DOUBLE;
using test_support::TempDir;
using test_support::WithSshd;
namespace fs = std::filesystem;

namespace {

// A refused plan is reported with its entry and yields an empty list, so the caller's comparison
// fails too instead of reading a missing value.
std::vector<std::string> arguments_of(Json const& server)
{
    auto plan = plan_ssh_test(server);
    EXPECT_TRUE(plan) << server.dump();
    return plan ? plan->arguments : std::vector<std::string> {};
}

// The command's own asynchronous run, turned to its end on the test's thread.
ErrorOr<records::ActionResult> run_ssh_test(Json const& server, std::optional<fs::path> const& resource_folder)
{
    // The command reports through a callback, so the runtime has to be turned until done is
    // called. The references captured below stay valid because wait returns only then.
    test_support::TurnedRuntime turned;
    return turned.wait<ErrorOr<records::ActionResult>>(
        [&](Sequence sequence, std::function<void(ErrorOr<records::ActionResult>)> done) {
            test_ssh_server(turned.runtime, server, resource_folder, std::move(sequence), std::move(done));
        });
}

bool contains(std::vector<std::string> const& list, std::string const& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A home folder of its own, so the list lands in a temporary ~/.veltrix/agent.
struct SshListFixture : ::testing::Test {
    // Declared in the order of use: the folder must exist before HOME is pointed at it, and HOME
    // is put back before the folder object goes away.
    TempDir home;
    ScopedEnv home_variable { "HOME", home.path.string() };
    fs::path list = home.path / ".veltrix" / "agent" / "ssh.json";
};

// A real sshd, the client wrapper first on PATH, a private temporary folder, and a
// resource folder holding the assistant executable's double.
struct SshTestFixture : WithSshd<> {
    // With TMPDIR pointing here, a test can look in this one folder for askpass leftovers without
    // meeting those of other processes.
    TempDir temp { "ssh-test-tmp" };
    ScopedEnv tmpdir { "TMPDIR", temp.path.string() };
    TempDir resources { "ssh-test-resources" };

    void SetUp() override
    {
        // The base may skip or fail, but that returns from its own SetUp alone. Without the check
        // below, this one would carry on after a stopped setup.
        WithSshd::SetUp();
        if (set_up_stopped())
            return;
        // The command looks for the executable by this name in the resource folder, so the link
        // puts the double in its place.
        fs::create_symlink(TAVO_DOUBLE, resources.path / "tavo");
    }

    std::string target(std::string const& user) const { return user + "@127.0.0.1"; }
    Json key_server() const
    {
        return { { "host", "127.0.0.1" }, { "port", sshd->port() }, { "user", sshd->key_user() },
            { "identityFile", sshd->client_key().string() } };
    }
    // The blanks around the host must be trimmed away for the login to work, and the key file is
    // given on purpose: the entry's password has to win, as a login by key would hide a password
    // that was not used.
    Json password_server(std::string const& password) const
    {
        return { { "host", " 127.0.0.1 " }, { "port", sshd->port() }, { "user", sshd->password_user() },
            { "password", password }, { "identityFile", sshd->client_key().string() } };
    }
};

} // namespace

TEST_F(SshListFixture, the_list_is_stored_sorted_private_and_read_back)
{
    // Nothing has been stored yet, so a missing file must read as an empty list.
    EXPECT_EQ(MUST(get_ssh_servers()), Json::array());
    auto servers = Json::parse(R"([{"name":"a","host":"b","password":"pw"}])");
    EXPECT_EQ(MUST(set_ssh_servers(servers)), servers);
    // Compared byte for byte: two-space indent, no newline at the end, and keys sorted, so "host"
    // comes before "name" although the input has them the other way round.
    EXPECT_EQ(test_support::read_file_text(list),
        "{\n  \"servers\": [\n    {\n      \"host\": \"b\",\n      \"name\": \"a\",\n      \"password\": \"pw\"\n"
        "    }\n  ]\n}");
    struct stat info { };
    ASSERT_EQ(::stat(list.c_str(), &info), 0);
    // The mask drops the file type bits. The list holds passwords in plain text, so the file and
    // its folder must be closed to the group and to others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(list.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(MUST(get_ssh_servers()), servers);

    EXPECT_EQ(MUST(set_ssh_servers(Json::array())), Json::array());
    EXPECT_EQ(test_support::read_file_text(list), "{\n  \"servers\": []\n}");
}

TEST_F(SshListFixture, a_list_that_is_not_an_array_is_refused_and_the_file_kept)
{
    MUST(set_ssh_servers(Json::parse(R"([{"name":"a"}])")));
    // Taken after a successful store, so the comparison at the end shows that a refused value is
    // turned down before the file is touched.
    auto before = test_support::read_file_text(list);
    for (auto const& value : { Json::object(), Json("x") }) {
        auto refused = set_ssh_servers(value);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "`servers` must be an array.");
    }
    EXPECT_EQ(test_support::read_file_text(list), before);
}

TEST_F(SshListFixture, odd_files_read_as_they_are_or_as_empty)
{
    // The fixture makes only the home folder, and nothing has been stored here that would create
    // the rest of the path.
    fs::create_directories(list.parent_path());
    struct Case {
        char const* file;
        Json expected;
    };
    // Reading is laxer than writing: whatever stands under "servers" is returned as it is, even an
    // object that set_ssh_servers would refuse. A missing member, a root that is no object and
    // broken JSON all give an empty list, not an error.
    Case const cases[] = {
        { R"({"servers":{"a":1}})", Json::parse(R"({"a":1})") },
        { R"({"other":1})", Json::array() },
        { "[1,2]", Json::array() },
        { "{broken", Json::array() },
    };
    for (auto const& c : cases) {
        std::ofstream(list, std::ios::trunc) << c.file;
        EXPECT_EQ(MUST(get_ssh_servers()), c.expected) << c.file;
    }
}

TEST(SshTestPlan, the_entry_becomes_one_guarded_ssh_command_line)
{
    // Fixes what "~" expands to in the identity cases below.
    ScopedEnv home("HOME", "/home/me");
    // The host is trimmed, and a blank user counts as none, so the target is "h" and not "@h".
    // With no password, BatchMode=yes makes ssh fail instead of waiting at a prompt. The "--" ends
    // the options before the target.
    EXPECT_EQ(arguments_of({ { "host", " h " }, { "user", " " }, { "port", 2222 } }),
        (std::vector<std::string> { "-o", "ConnectTimeout=8", "-o", "StrictHostKeyChecking=accept-new", "-o",
            "BatchMode=yes", "-p", "2222", "--", "h", "echo __ssh_ok__" }));
    // With a password, public keys are switched off and the identity file is dropped, so a success
    // can only come from the password. One prompt means a wrong password is offered once.
    EXPECT_EQ(arguments_of({ { "host", "h" }, { "user", "u" }, { "password", " p " }, { "identityFile", "/k" } }),
        (std::vector<std::string> { "-o", "ConnectTimeout=8", "-o", "StrictHostKeyChecking=accept-new", "-o",
            "BatchMode=no", "-o", "PreferredAuthentications=password,keyboard-interactive", "-o",
            "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "--", "u@h", "echo __ssh_ok__" }));
    // Unlike host and user, the password keeps its blanks, since they may be part of it. It
    // travels beside the arguments, not in them.
    EXPECT_EQ(MUST(plan_ssh_test({ { "host", "h" }, { "password", " p " } })).password, " p ");

    // A port that is text, zero, negative or fractional is ignored rather than refused, which
    // leaves the choice to ssh.
    for (auto const& port : { Json("2222"), Json(0), Json(-1), Json(22.5) })
        EXPECT_FALSE(contains(arguments_of({ { "host", "h" }, { "port", port } }), "-p")) << port.dump();

    struct Identity {
        char const* given;
        char const* passed;
    };
    // Only "~" alone or before a slash is expanded. In "~/~/id" the second "~/" vanishes as well,
    // giving /home/me/id, while a backslash after the tilde leaves the path as it was.
    Identity const identities[] = {
        { " ~/.ssh/id ", "/home/me/.ssh/id" },
        { "~/~/id", "/home/me/id" },
        { "~", "/home/me" },
        { "~\\id", "~\\id" },
        { "/abs/id", "/abs/id" },
    };
    for (auto const& identity : identities) {
        // An empty password counts as no password, otherwise the identity would be left out.
        auto args = arguments_of({ { "host", "h" }, { "identityFile", identity.given }, { "password", "" } });
        // Must stop the test here, because the next line reads the element after "-i" and relies
        // on finding it.
        ASSERT_TRUE(contains(args, "-i")) << identity.given;
        EXPECT_EQ(*(std::find(args.begin(), args.end(), "-i") + 1), identity.passed);
    }
}

TEST(SshTestPlan, entries_without_a_usable_host_or_with_an_option_for_a_name_are_refused)
{
    struct Case {
        Json server;
        char const* text;
    };
    // A host that is blank, not a string or in an entry that is no object counts as missing. A
    // leading "-" is refused for host and user alike, because ssh could take such a name for an
    // option, and ProxyCommand would run a local command.
    Case const cases[] = {
        { Json::parse(R"({"host":"  "})"), "Host mancante." },
        { Json::parse(R"({"host":5})"), "Host mancante." },
        { Json("h"), "Host mancante." },
        { Json::parse(R"({"host":"-oProxyCommand=touch /tmp/owned"})"),
            "Host non valido: non può iniziare con \"-\"." },
        { Json::parse(R"({"host":"h","user":"-oProxyCommand=x"})"), "Utente non valido: non può iniziare con \"-\"." },
    };
    for (auto const& c : cases) {
        auto plan = plan_ssh_test(c.server);
        ASSERT_FALSE(plan) << c.server.dump();
        EXPECT_EQ(plan.error().message, c.text);
    }
}

TEST(SshTestPlan, the_verdict_needs_the_marker_and_quotes_the_first_real_error_line)
{
    EXPECT_EQ(ssh_test_verdict(0, "__ssh_ok__\n", "", "u@h").message, "Connessione riuscita a u@h.");
    EXPECT_TRUE(ssh_test_verdict(0, "__ssh_ok__\n", "", "u@h").ok);
    // Exit code 0 isn't enough: a restricted account may answer with something else, so the marker
    // must be in the output.
    EXPECT_FALSE(ssh_test_verdict(0, "restricted\n", "", "u@h").ok);
    // Blank lines and lines starting with "Warning:" are passed over after trimming, and the
    // carriage returns are stripped too. If nothing is left, the general text is used.
    EXPECT_EQ(
        ssh_test_verdict(255, "", "\r\n  Warning: Permanently added 'h'\r\nu@h: Permission denied (password).\r\n", "")
            .message,
        "u@h: Permission denied (password).");
    EXPECT_EQ(ssh_test_verdict(1, "", "\n Warning: x\n\n", "").message, "Connessione non riuscita.");
    // Without an exit code the marker alone doesn't make a success.
    EXPECT_EQ(ssh_test_verdict(std::nullopt, "__ssh_ok__", "", "").message, "Connessione non riuscita.");
}

TEST(SshTestPlan, a_password_without_the_assistant_executable_is_not_tried)
{
    // The folder exists but holds no executable, so the command must give up with an error rather
    // than try to log in without the password.
    TempDir empty;
    auto result = run_ssh_test({ { "host", "127.0.0.1" }, { "password", "pw" } }, empty.path);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Autenticazione con password non disponibile: "));
}

TEST_F(SshTestFixture, a_key_login_succeeds_and_meets_a_new_host_key)
{
    // Makes the server unknown to the client again, so the login passes only if a new host key is
    // accepted without a question.
    sshd->forget_host_key();
    auto result = MUST(run_ssh_test(key_server(), std::nullopt));
    EXPECT_TRUE(result.ok) << result.message << sshd->log();
    EXPECT_EQ(result.message, "Connessione riuscita a " + target(sshd->key_user()) + ".");
}

TEST_F(SshTestFixture, a_password_login_succeeds_without_the_password_in_view_and_leaves_no_folder)
{
    auto result = MUST(run_ssh_test(password_server(sshd->password()), resources.path));
    EXPECT_TRUE(result.ok) << result.message << sshd->log();
    EXPECT_EQ(result.message, "Connessione riuscita a " + target(sshd->password_user()) + ".");
    // The folder made to hand the password to ssh must be gone by the time the result is
    // delivered.
    EXPECT_FALSE(has_askpass_folder(temp.path));
    auto records = sshd->recorded_client_runs();
    // The newlines on both sides make this a match on a whole argument, so "-i" isn't found inside
    // a longer one. The last check shows that the password didn't appear on the command line,
    // where other processes could read it.
    EXPECT_NE(records.find("\nBatchMode=no\n"), std::string::npos);
    EXPECT_EQ(records.find("\n-i\n"), std::string::npos);
    EXPECT_EQ(records.find(sshd->password()), std::string::npos);
}

TEST_F(SshTestFixture, a_wrong_password_or_a_closed_port_fails_with_the_reason_of_ssh)
{
    auto wrong = MUST(run_ssh_test(password_server("not-the-password"), resources.path));
    EXPECT_FALSE(wrong.ok);
    EXPECT_NE(wrong.message.find("Permission denied"), std::string::npos) << wrong.message;
    // The clean-up has to happen after a failed login as well.
    EXPECT_FALSE(has_askpass_folder(temp.path));

    // Starts from the entry that can log in and changes only the port, so the refusal must come
    // from the connection and not from the key.
    auto closed = key_server();
    closed["port"] = MUST(SshdServer::closed_port());
    auto refused = MUST(run_ssh_test(closed, std::nullopt));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.message.find("Connection refused"), std::string::npos) << refused.message;
}
