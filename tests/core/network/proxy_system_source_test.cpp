#include "core/network/proxy_test_support.h"
#include "core/network/system_proxy.h"

#include <chrono>
#include <csignal>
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
    FakePrograms()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zephrin-fake-XXXXXX").string();
        m_folder = ::mkdtemp(pattern.data());
    }
    ~FakePrograms() { std::filesystem::remove_all(m_folder); }

    std::string add(std::string const& name, std::string const& script)
    {
        auto path = m_folder / name;
        write_file(path, "#!/bin/sh\n" + script + "\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    std::filesystem::path const& folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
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
    std::string const manual = R"(org.gnome.system.proxy autoconfig-url 'http://wpad/stale.pac'
org.gnome.system.proxy ignore-hosts ['localhost', '*.corp', '10.0.0.0/8', 'it\'s']
org.gnome.system.proxy mode 'manual'
org.gnome.system.proxy use-same-proxy true
org.gnome.system.proxy.ftp host 'f'
org.gnome.system.proxy.ftp port 21
org.gnome.system.proxy.http authentication-password 'secret'
org.gnome.system.proxy.http authentication-user 'user'
org.gnome.system.proxy.http enabled false
org.gnome.system.proxy.http host 'proxy.corp'
org.gnome.system.proxy.http port 3128
org.gnome.system.proxy.http use-authentication true
org.gnome.system.proxy.https host 'fe80::1'
org.gnome.system.proxy.https port 3129
org.gnome.system.proxy.socks host 's'
org.gnome.system.proxy.socks port 0
)";
    EXPECT_EQ(parse_gnome_proxy_settings(manual),
        (SystemProxySettings {
            true, "http=proxy.corp:3128;https=[fe80::1]:3129;socks=s", "localhost;*.corp;10.0.0.0/8;it's", "" }));

    std::string const automatic = "org.gnome.system.proxy autoconfig-url 'http://wpad/proxy.pac'\n"
                                  "org.gnome.system.proxy ignore-hosts @as []\n"
                                  "org.gnome.system.proxy mode 'auto'\n"
                                  "org.gnome.system.proxy.http host ''\n"
                                  "org.gnome.system.proxy.http port 8080\n";
    EXPECT_EQ(parse_gnome_proxy_settings(automatic), (SystemProxySettings { false, "", "", "http://wpad/proxy.pac" }));

    std::string const none = "org.gnome.system.proxy mode 'none'\norg.gnome.system.proxy.http host \"a'b\\u00e9\"\n"
                             "org.gnome.system.proxy.http port uint32 81\n";
    EXPECT_EQ(parse_gnome_proxy_settings(none), (SystemProxySettings { false, "http=a'bé:81", "", "" }));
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
    auto text = [](SystemAnswer const& answer) -> std::string {
        if (std::holds_alternative<SystemAnswerDirect>(answer))
            return "direct";
        if (auto const* proxy = std::get_if<SystemAnswerProxy>(&answer))
            return "proxy " + proxy->address;
        return "failure " + std::get<SystemAnswerFailure>(answer).text;
    };
    SystemProxyAnswer start_failed { SystemProxyAnswer::Kind::StartFailed,
        "proxy: No such file or directory (os error 2)", {}, {}, {} };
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
}

TEST(DesktopProxySource, settings_come_from_gsettings_and_its_absence_gives_none)
{
    FakePrograms programs;
    auto gsettings = programs.add("gsettings",
        R"([ "$1 $2" = "list-recursively org.gnome.system.proxy" ] || exit 2
echo "org.gnome.system.proxy mode 'manual'"
echo "org.gnome.system.proxy ignore-hosts ['a.lan']"
echo "org.gnome.system.proxy.http host 'p'"
echo "org.gnome.system.proxy.http port 3128")");
    DesktopProxySource source({ gsettings, "proxy" });
    EXPECT_EQ(source.read_settings(), (SystemProxySettings { true, "http=p:3128", "a.lan", "" }));

    DesktopProxySource no_schema(
        { programs.add("gsettings-without-schema", "echo 'No such schema' >&2; exit 1"), "proxy" });
    EXPECT_EQ(no_schema.read_settings(), std::nullopt);

    DesktopProxySource missing({ (programs.folder() / "missing").string(), "proxy" });
    EXPECT_EQ(missing.read_settings(), std::nullopt);
}

TEST(DesktopProxySource, the_query_sees_no_proxy_variables_of_this_process)
{
    CleanProxyEnvironment clean;
    ScopedEnv a("HTTP_PROXY", "http://ours:1");
    ScopedEnv b("no_proxy", "ours");
    FakePrograms programs;
    auto proxy = programs.add(
        "proxy", R"(read url; echo "${HTTP_PROXY:-unset} ${no_proxy:-unset} $url $#" >&2; echo 'http://desk:3128')");
    DesktopProxySource source({ "gsettings", proxy });
    auto answer = source.query("http://127.0.0.2:9/", 5s);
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
    DesktopProxySource source({ "gsettings", proxy });
    auto started = std::chrono::steady_clock::now();
    auto answer = source.query("http://127.0.0.2:9/", 300ms);
    EXPECT_EQ(answer.kind, SystemProxyAnswer::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    pid_t pid = std::stoi(read_file(pid_file));
    EXPECT_NE(::kill(pid, 0), 0) << "the query still runs";

    DesktopProxySource missing({ "gsettings", (programs.folder() / "missing").string() });
    auto failed = missing.query("http://127.0.0.2:9/", 300ms);
    EXPECT_EQ(failed.kind, SystemProxyAnswer::Kind::StartFailed);
    EXPECT_NE(failed.error.find("(os error 2)"), std::string::npos) << failed.error;
}

TEST(DesktopProxySource, the_real_libproxy_answers_for_a_loopback_address)
{
    if (::system("command -v proxy >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "libproxy's `proxy` program is missing (Debian package libproxy-tools)";
    DesktopProxySource source;
    auto answer = source.query("http://127.0.0.2:9/", 5s);
    ASSERT_EQ(answer.kind, SystemProxyAnswer::Kind::Finished) << answer.error;
    auto read = read_system_answer(answer, source.query_name());
    EXPECT_FALSE(std::holds_alternative<SystemAnswerFailure>(read)) << std::get<SystemAnswerFailure>(read).text;
}
