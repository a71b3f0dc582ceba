#include "core/network/proxy_test_support.h"
#include "core/network/system_proxy.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace zephrin;
using namespace zephrin::network;
using namespace zephrin::network::testing;
using namespace std::chrono_literals;

namespace {

using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;

// A folder of stand-in programs, written as shell scripts.
class FakePrograms {
public:
    std::string add(std::string const& name, std::string const& script)
    {
        auto path = m_folder / name;
        write_file_text(path, "#!/bin/sh\n" + script + "\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    std::filesystem::path const& folder() const { return m_folder; }

private:
    test_support::TempDir m_temp { "zephrin-fake" };
    std::filesystem::path m_folder = m_temp.path;
};

} // namespace

TEST(SystemProxySettings, parse_proxy_server)
{
    std::pair<char const*, Pair> const cases[] = {
        { "a:3128", { "http://a:3128", "http://a:3128" } },
        { "http=a:3128;https=b:3129", { "http://a:3128", "http://b:3129" } },
        { "http=a:3128", { "http://a:3128", std::nullopt } },
        { "https=b:3129;g:8080", { "http://g:8080", "http://b:3129" } },
        { " HTTPS = b:3129 ", { std::nullopt, "http://b:3129" } },
        { "https=https://b:3129/", { std::nullopt, "https://b:3129" } },
        { "https=b:;g:1", { "http://g:1", "http://g:1" } },
        { "https=b:", { std::nullopt, std::nullopt } },
        { "https=b:1;https=;g:2", { "http://g:2", "http://g:2" } },
        { "https=b:1;https=", { std::nullopt, std::nullopt } },
        { "g1:1;g2:2", { "http://g1:1", "http://g1:1" } },
        { "g1:;g2:2", { "http://g2:2", "http://g2:2" } },
        { " ; ;; ", { std::nullopt, std::nullopt } },
        { "=a:1", { std::nullopt, std::nullopt } },
        { "socks=s:1080", { std::nullopt, std::nullopt } },
        { "ftp=f:21;http=h:80", { "http://h:80", std::nullopt } },
        { "", { std::nullopt, std::nullopt } },
    };
    for (auto const& [input, expected] : cases)
        EXPECT_EQ(parse_proxy_server(input), expected) << '"' << input << '"';
}

TEST(SystemProxySettings, gnome_settings_become_the_common_record)
{
    GnomeProxyValues manual;
    manual.mode = "manual";
    manual.autoconfig_url = "http://wpad/stale.pac";
    manual.ignore_hosts = { "localhost", "*.corp", "10.0.0.0/8", "it's" };
    manual.http = { "proxy.corp", 3128 };
    manual.https = { "fe80::1", 3129 };
    manual.socks = { "s", 0 };
    EXPECT_EQ(gnome_proxy_settings(manual),
        (SystemProxySettings {
            true, "http=proxy.corp:3128;https=[fe80::1]:3129;socks=s", "localhost;*.corp;10.0.0.0/8;it's", "" }));

    GnomeProxyValues automatic;
    automatic.mode = "auto";
    automatic.autoconfig_url = "http://wpad/proxy.pac";
    automatic.http = { "", 8080 };
    EXPECT_EQ(gnome_proxy_settings(automatic), (SystemProxySettings { false, "", "", "http://wpad/proxy.pac" }));

    // With mode "none" the servers are still reported, but the bypass list and the
    // configuration script are not.
    GnomeProxyValues none;
    none.mode = "none";
    none.autoconfig_url = "http://wpad/proxy.pac";
    none.ignore_hosts = { "localhost" };
    none.http = { "a'b\xC3\xA9", 81 };
    EXPECT_EQ(gnome_proxy_settings(none), (SystemProxySettings { false, "http=a'b\xC3\xA9:81", "", "" }));

    EXPECT_EQ(gnome_proxy_settings({}), SystemProxySettings {});
}

TEST(SystemProxySettings, libproxy_answers_become_direct_or_proxy)
{
    std::pair<char const*, char const*> const cases[] = {
        { "direct://\n", "DIRECT" },
        { "http://proxy:3128 direct://\n", "PROXY http://proxy:3128" },
        { "socks5://s:1080\n", "PROXY socks5://s:1080" },
        { "", "" },
        { "garbage", "garbage" },
    };
    for (auto const& [output, expected] : cases)
        EXPECT_EQ(translate_libproxy_answer(output), expected) << output;
}

TEST(SystemProxySettings, the_answer_is_read_as_direct_proxy_or_a_failure_text)
{
    auto finished = [](std::string out, int code = 0, std::string err = {}) {
        SystemProxyAnswer answer;
        answer.status = { process::ExitStatus::Kind::Exited, code };
        answer.stdout_text = std::move(out);
        answer.stderr_text = std::move(err);
        return answer;
    };
    auto text = [](ErrorOr<SystemAnswer> const& answer) -> std::string {
        if (!answer)
            return "failure " + answer.error().message;
        if (std::holds_alternative<SystemAnswerDirect>(*answer))
            return "direct";
        return "proxy " + std::get<SystemAnswerProxy>(*answer).address;
    };
    SystemProxyAnswer start_failed { SystemProxyAnswer::Kind::StartFailed,
        Error { "proxy: No such file or directory (os error 2)", ErrorKind::NotFound, ENOENT }, {}, {}, {} };
    SystemProxyAnswer timed_out { SystemProxyAnswer::Kind::TimedOut, {}, {}, {}, {} };
    SystemProxyAnswer signalled = finished("");
    signalled.status = { process::ExitStatus::Kind::Signalled, 9 };
    std::pair<SystemProxyAnswer, std::string> const cases[] = {
        { finished("DIRECT\r\n"), "direct" },
        { finished("PROXY http://p:3128/"), "proxy http://p:3128" },
        { finished("PROXY p:3128"), "proxy http://p:3128" },
        { finished("  PROXY   p:3128  "), "proxy http://p:3128" },
        { finished("proxy http://p:1"), "failure risposta inattesa: proxy http://p:1" },
        { finished("PROXY"), "failure risposta inattesa: PROXY" },
        { finished("Direct"), "failure risposta inattesa: Direct" },
        { finished(""), "failure risposta inattesa: " },
        { finished("PROXY http://"), "failure proxy non interpretabile: PROXY http://" },
        { finished("bad \xff"), "failure risposta inattesa: bad \xEF\xBF\xBD" },
        { finished("DIRECT", 1, " broken\n"), "failure libproxy ha restituito exit code: 1: broken" },
        { signalled, "failure libproxy ha restituito signal: 9: " },
        { start_failed, "failure libproxy non eseguibile: proxy: No such file or directory (os error 2)" },
        { timed_out, "failure timeout nella risoluzione del proxy di sistema" },
    };
    for (auto const& [answer, expected] : cases)
        EXPECT_EQ(text(read_system_answer(answer, "libproxy")), expected);

    // A failure keeps what it is, not only its words.
    auto not_started = read_system_answer(start_failed, "libproxy");
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(not_started.error().os_error, ENOENT);
    EXPECT_EQ(read_system_answer(timed_out, "libproxy").error().kind, ErrorKind::Timeout);
    EXPECT_EQ(read_system_answer(finished("Direct"), "libproxy").error().kind, ErrorKind::Protocol);
}

// The desktop's proxy schema, as GNOME ships it (the keys the program reads, with
// their types and defaults), compiled into a folder of its own.
constexpr char const* GNOME_PROXY_SCHEMAS = R"(<schemalist>
  <schema id="org.gnome.system.proxy" path="/system/proxy/">
    <child name="http" schema="org.gnome.system.proxy.http"/>
    <child name="https" schema="org.gnome.system.proxy.https"/>
    <child name="socks" schema="org.gnome.system.proxy.socks"/>
    <key name="mode" type="s"><default>'none'</default></key>
    <key name="autoconfig-url" type="s"><default>''</default></key>
    <key name="ignore-hosts" type="as"><default>['localhost', '127.0.0.0/8', '::1']</default></key>
    <key name="use-same-proxy" type="b"><default>true</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.http" path="/system/proxy/http/">
    <key name="host" type="s"><default>''</default></key>
    <key name="port" type="i"><default>8080</default></key>
    <key name="authentication-password" type="s"><default>''</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.https" path="/system/proxy/https/">
    <key name="host" type="s"><default>''</default></key>
    <key name="port" type="i"><default>0</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.socks" path="/system/proxy/socks/">
    <key name="host" type="s"><default>''</default></key>
    <key name="port" type="i"><default>0</default></key>
  </schema>
</schemalist>
)";

// A folder of compiled schemas and a key file of values, read through GSettings'
// key-file back-end instead of the user's settings store.
class SettingsStore {
public:
    explicit SettingsStore(std::string const& schemas)
    {
        auto folder = m_programs.folder() / "schemas";
        write_file_text(folder / "test.gschema.xml", schemas);
        std::string command = "glib-compile-schemas --strict '" + folder.string() + "' 2>&1";
        m_compiled = ::system(command.c_str()) == 0;
    }
    bool compiled() const { return m_compiled; }

    DesktopProxySource source(std::string const& values)
    {
        auto file = m_programs.folder() / fmt::format("values-{}.ini", m_files++);
        write_file_text(file, values);
        DesktopProxySource::Options options;
        options.schema_folder = m_programs.folder() / "schemas";
        options.settings_file = file;
        return DesktopProxySource(options);
    }

private:
    FakePrograms m_programs;
    bool m_compiled = false;
    int m_files = 0;
};

bool have_schema_compiler() { return ::system("command -v glib-compile-schemas >/dev/null 2>&1") == 0; }

TEST(DesktopProxySource, settings_are_read_through_gsettings)
{
    if (!have_schema_compiler())
        GTEST_SKIP() << "glib-compile-schemas is missing (Debian package libglib2.0-bin)";
    SettingsStore store(GNOME_PROXY_SCHEMAS);
    ASSERT_TRUE(store.compiled());
    std::pair<char const*, SystemProxySettings> const cases[] = {
        // Nothing set: the schema's defaults, which use no proxy.
        { "", { false, "", "", "" } },
        { "[system/proxy]\nmode='manual'\nignore-hosts=['a.lan']\n"
          "[system/proxy/http]\nhost='p'\nport=3128\n",
            { true, "http=p:3128", "a.lan", "" } },
        { "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
          "[system/proxy/http]\nhost='h'\nport=0\n"
          "[system/proxy/https]\nhost='fe80::1'\nport=3129\n"
          "[system/proxy/socks]\nhost='s'\nport=70000\n",
            { true, "http=h;https=[fe80::1]:3129;socks=s", "", "" } },
        // The shipped bypass list counts while the desktop uses a script.
        { "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad/proxy.pac'\n",
            { false, "", "localhost;127.0.0.0/8;::1", "http://wpad/proxy.pac" } },
        { "[system/proxy]\nmode='none'\nautoconfig-url='http://wpad/proxy.pac'\n[system/proxy/http]\nhost='p'\n",
            { false, "http=p:8080", "", "" } },
    };
    for (auto const& [values, expected] : cases)
        EXPECT_EQ(store.source(values).read_settings(), expected) << values;
}

TEST(DesktopProxySource, without_the_gnome_schema_there_are_no_settings)
{
    if (!have_schema_compiler())
        GTEST_SKIP() << "glib-compile-schemas is missing (Debian package libglib2.0-bin)";
    SettingsStore other(R"(<schemalist><schema id="org.example.other" path="/org/example/other/">
<key name="mode" type="s"><default>'manual'</default></key></schema></schemalist>)");
    ASSERT_TRUE(other.compiled());
    EXPECT_EQ(other.source("[system/proxy]\nmode='manual'\n").read_settings(), std::nullopt);

    FakePrograms empty;
    DesktopProxySource::Options options;
    options.schema_folder = empty.folder();
    EXPECT_EQ(DesktopProxySource(options).read_settings(), std::nullopt);
    options.schema_folder = empty.folder() / "missing";
    EXPECT_EQ(DesktopProxySource(options).read_settings(), std::nullopt);
}

TEST(DesktopProxySource, a_schema_that_lacks_keys_or_children_reads_them_as_unset)
{
    if (!have_schema_compiler())
        GTEST_SKIP() << "glib-compile-schemas is missing (Debian package libglib2.0-bin)";
    // GSettings aborts the process on a key its schema lacks; an older or altered schema
    // must not take the program down.
    SettingsStore store(R"(<schemalist>
  <schema id="org.gnome.system.proxy" path="/system/proxy/">
    <key name="mode" type="s"><default>'manual'</default></key>
    <key name="ignore-hosts" type="s"><default>'not a list'</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.http" path="/system/proxy/http/">
    <key name="host" type="s"><default>'p'</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.https">
    <key name="host" type="s"><default>'relocatable'</default></key>
  </schema>
</schemalist>)");
    ASSERT_TRUE(store.compiled());
    EXPECT_EQ(store.source("").read_settings(), (SystemProxySettings { true, "http=p", "", "" }));
}

TEST(DesktopProxySource, the_installed_desktop_schema_is_read_when_it_is_there)
{
    // The same answer the gsettings program gives: settings exactly when it knows the
    // schema.
    if (::system("command -v gsettings >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the gsettings program is missing (Debian package libglib2.0-bin)";
    bool installed = ::system("gsettings list-keys org.gnome.system.proxy >/dev/null 2>&1") == 0;
    EXPECT_EQ(DesktopProxySource().read_settings().has_value(), installed);
}

// One question to the source, on a runtime the test turns.
SystemProxyAnswer query_the_desktop(SystemProxySource& source, std::string const& url, std::chrono::milliseconds limit)
{
    test_support::TurnedRuntime turned;
    return turned.wait<SystemProxyAnswer>([&](Sequence sequence, std::function<void(SystemProxyAnswer)> done) {
        source.query(turned.runtime, url, limit, std::move(sequence), std::move(done));
    });
}

TEST(DesktopProxySource, the_query_sees_no_proxy_variables_of_this_process)
{
    CleanProxyEnvironment clean;
    ScopedEnv a("HTTP_PROXY", "http://ours:1");
    ScopedEnv b("no_proxy", "ours");
    FakePrograms programs;
    auto proxy = programs.add(
        "proxy", R"(read url; echo "${HTTP_PROXY:-unset} ${no_proxy:-unset} $url $#" >&2; echo 'http://desk:3128')");
    DesktopProxySource source({ .schema_folder = {}, .settings_file = {}, .proxy = proxy });
    auto answer = query_the_desktop(source, "http://127.0.0.2:9/", 5s);
    EXPECT_EQ(answer.kind, SystemProxyAnswer::Kind::Finished);
    EXPECT_EQ(answer.stdout_text, "PROXY http://desk:3128");
    // The address arrives on standard input, with no argument.
    EXPECT_EQ(answer.stderr_text, "unset unset http://127.0.0.2:9/ 0\n");
}

TEST(DesktopProxySource, a_query_past_its_limit_is_killed)
{
    FakePrograms programs;
    auto pid_file = programs.folder() / "pid";
    auto proxy = programs.add("proxy", "echo $$ > '" + pid_file.string() + "'; exec sleep 30");
    DesktopProxySource source({ .schema_folder = {}, .settings_file = {}, .proxy = proxy });
    auto started = std::chrono::steady_clock::now();
    auto answer = query_the_desktop(source, "http://127.0.0.2:9/", 300ms);
    EXPECT_EQ(answer.kind, SystemProxyAnswer::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    pid_t pid = std::stoi(test_support::read_file_text(pid_file));
    EXPECT_NE(::kill(pid, 0), 0) << "the query still runs";

    DesktopProxySource missing(
        { .schema_folder = {}, .settings_file = {}, .proxy = (programs.folder() / "missing").string() });
    auto failed = query_the_desktop(missing, "http://127.0.0.2:9/", 300ms);
    EXPECT_EQ(failed.kind, SystemProxyAnswer::Kind::StartFailed);
    EXPECT_EQ(failed.error.os_error, ENOENT) << failed.error.message;
    EXPECT_NE(failed.error.message.find("(os error 2)"), std::string::npos) << failed.error.message;
}

TEST(DesktopProxySource, a_slow_answer_holds_no_blocking_thread_while_the_desktop_thinks)
{
    FakePrograms programs;
    auto proxy = programs.add("proxy", "read url; sleep 1.5; echo 'direct://'");
    DesktopProxySource source({ .schema_folder = {}, .settings_file = {}, .proxy = proxy });
    Runtime runtime({ .workers = 1, .blocking_threads = 1, .network_threads = 1 });
    std::promise<SystemProxyAnswer> answered;
    source.query(runtime, "http://127.0.0.2:9/", 5s, runtime.make_sequence(),
        [&answered](SystemProxyAnswer answer) { answered.set_value(std::move(answer)); });
    // File work on the one blocking thread runs while the query still waits.
    auto started = std::chrono::steady_clock::now();
    std::promise<void> file_work;
    runtime.run_blocking([] {}, runtime.make_sequence(), [&file_work] { file_work.set_value(); });
    ASSERT_EQ(file_work.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto got = answer.get();
    EXPECT_EQ(got.kind, SystemProxyAnswer::Kind::Finished) << got.error.message;
    EXPECT_EQ(got.stdout_text, "DIRECT");
    runtime.shutdown();
}

TEST(DesktopProxySource, the_real_libproxy_answers_for_a_loopback_address)
{
    if (::system("command -v proxy >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "libproxy's `proxy` program is missing (Debian package libproxy-tools)";
    DesktopProxySource source;
    auto answer = query_the_desktop(source, "http://127.0.0.2:9/", 5s);
    ASSERT_EQ(answer.kind, SystemProxyAnswer::Kind::Finished) << answer.error.message;
    auto read = read_system_answer(answer, source.query_name());
    EXPECT_TRUE(read) << read.error().message;
}
