#include "core/network/proxy_commands.h"
#include "core/network/proxy_test_support.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace zephrin;
using namespace zephrin::network;
using namespace zephrin::network::testing;

namespace {

constexpr char const* IDENTIFIER = "com.kestrelia.veltrix.zephrin";
std::string const LOCAL = "localhost,127.0.0.1,::1";

// A profile of its own, no proxy variables, a fake desktop, and a snapshot the test sets.
struct ProxyCommandsTest : ::testing::Test {
    CleanProxyEnvironment clean;
    TempConfigHome home;
    FakeSystemProxySource desktop;
    ProxyEnvironmentSnapshot snapshot;

    ProxyCommandContext context() { return { IDENTIFIER, &snapshot, &desktop }; }
    std::string stored() { return test_support::read_file_text(*proxy_config_path(IDENTIFIER)); }
    OrderedJson status() { return *get_proxy_settings(context()); }
    // The resolution as the command makes it, waited for here.
    ErrorOr<OrderedJson> resolved(std::string const& url)
    {
        Runtime runtime({ .workers = 1, .blocking_threads = 1, .network_threads = 1 });
        std::promise<ErrorOr<OrderedJson>> later;
        resolve_system_proxy(runtime, context(), url, runtime.make_sequence(),
            [&later](ErrorOr<OrderedJson> result) { later.set_value(std::move(result)); });
        return later.get_future().get();
    }
    OrderedJson resolve(std::string const& url)
    {
        auto result = resolved(url);
        EXPECT_TRUE(result) << url << ": " << result.error().message;
        return result.value_or(OrderedJson());
    }
};

} // namespace

TEST_F(ProxyCommandsTest, the_status_has_its_members_in_order)
{
    EXPECT_EQ(status().dump(),
        R"({"mode":"system","url":"","noProxy":"","effectiveHttp":null,"effectiveHttps":null,"effectiveNoProxy":"",)"
        R"("systemProxy":null,"systemBypass":null,"systemDetection":true,"inheritedEnvironment":false})");
}

TEST_F(ProxyCommandsTest, an_unknown_mode_is_refused_and_nothing_changes)
{
    ASSERT_TRUE(set_proxy_settings(context(), "direct", std::nullopt, std::nullopt));
    auto before = stored();
    for (char const* mode : { "Manual", "", "auto" }) {
        auto result = set_proxy_settings(context(), mode, "http://p:1", std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, std::string("Modalità proxy sconosciuta: ") + mode);
    }
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(env("NO_PROXY"), "*");
}

TEST_F(ProxyCommandsTest, direct_and_system_drop_the_given_address_and_list)
{
    auto result = set_proxy_settings(context(), "direct", "http://p:1", "a.lan");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(load_proxy_override(IDENTIFIER), (records::ProxyOverride { "direct", "", "" }));
    EXPECT_EQ((*result)["effectiveNoProxy"], "*");
    EXPECT_EQ((*result)["effectiveHttp"], nullptr);

    result = set_proxy_settings(context(), "system", "http://p:1", "a.lan");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(load_proxy_override(IDENTIFIER), (records::ProxyOverride { "system", "", "" }));
}

TEST_F(ProxyCommandsTest, a_manual_choice_is_validated_stored_and_applied)
{
    auto missing = set_proxy_settings(context(), "manual", std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Inserisci l'indirizzo del proxy");
    EXPECT_FALSE(std::filesystem::exists(*proxy_config_path(IDENTIFIER)));

    auto socks = set_proxy_settings(context(), "manual", "socks5://h:1", std::nullopt);
    ASSERT_FALSE(socks);
    EXPECT_EQ(socks.error().message, "Il proxy deve usare http:// o https://");

    auto result = set_proxy_settings(context(), "manual", " 10.0.0.5:3128/ ", std::nullopt);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(load_proxy_override(IDENTIFIER), (records::ProxyOverride { "manual", "http://10.0.0.5:3128", "" }));
    EXPECT_EQ((*result)["url"], "http://10.0.0.5:3128");
    EXPECT_EQ((*result)["noProxy"], "");
    EXPECT_EQ((*result)["effectiveHttp"], "http://10.0.0.5:3128");
    EXPECT_EQ((*result)["effectiveHttps"], "http://10.0.0.5:3128");
    EXPECT_EQ((*result)["effectiveNoProxy"], LOCAL);
    // Reading the status again gives what the change answered.
    EXPECT_EQ(status(), *result);
}

TEST_F(ProxyCommandsTest, a_bypass_list_with_a_control_character_is_refused)
{
    auto result = set_proxy_settings(context(), "manual", "http://p:1", std::string("a.lan\0b", 7));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Elenco delle eccezioni del proxy non valido");
    EXPECT_FALSE(std::filesystem::exists(*proxy_config_path(IDENTIFIER)));
    // White space separates entries and stays allowed.
    ASSERT_TRUE(set_proxy_settings(context(), "manual", "http://p:1", "a.lan\nb.lan\tc.lan"));
    EXPECT_EQ(env("NO_PROXY"), "a.lan,b.lan,c.lan," + LOCAL);
}

TEST_F(ProxyCommandsTest, the_status_reports_the_desktop_settings)
{
    struct Case {
        std::optional<SystemProxySettings> settings;
        OrderedJson system_proxy;
        OrderedJson system_bypass;
    };
    Case const cases[] = {
        { enabled_settings("a:3128"), "http://a:3128", nullptr },
        { enabled_settings("http=a:3128;https=b:3129"), "http://b:3129", nullptr },
        { enabled_settings("http=a:3128"), nullptr, nullptr },
        { SystemProxySettings { false, "a:1", "<local>;*.corp", "http://wpad/proxy.pac" }, "http://wpad/proxy.pac",
            "<local>;*.corp" },
        { SystemProxySettings { false, "a:1", "", "" }, nullptr, nullptr },
        { std::nullopt, nullptr, nullptr },
    };
    for (auto const& c : cases) {
        desktop.settings = c.settings;
        auto current = status();
        EXPECT_EQ(current["systemProxy"], c.system_proxy);
        EXPECT_EQ(current["systemBypass"], c.system_bypass);
        EXPECT_EQ(current["systemDetection"], true);
    }
}

TEST_F(ProxyCommandsTest, the_status_reads_the_variables_as_they_are_now)
{
    ScopedEnv http("HTTP_PROXY", "");
    ScopedEnv https("HTTPS_PROXY", "http://now:1");
    ScopedEnv no_proxy("NO_PROXY", "");
    snapshot.no_proxy = "inherited";
    auto current = status();
    EXPECT_EQ(current["effectiveHttp"], nullptr);
    EXPECT_EQ(current["effectiveHttps"], "http://now:1");
    EXPECT_EQ(current["effectiveNoProxy"], "");
    EXPECT_EQ(current["inheritedEnvironment"], true);
}

TEST_F(ProxyCommandsTest, resolution_is_not_asked_while_a_choice_or_an_inherited_proxy_stands)
{
    desktop.settings = enabled_settings("a:3128");
    ASSERT_TRUE(set_proxy_settings(context(), "direct", std::nullopt, std::nullopt));
    EXPECT_EQ(resolve("not an address").dump(),
        R"({"mode":"direct","proxy":null,"source":"manual","detail":"Configurazione proxy impostata manualmente"})");

    ASSERT_TRUE(set_proxy_settings(context(), "system", std::nullopt, std::nullopt));
    snapshot.http = "http://inherited:1";
    EXPECT_EQ(resolve("not an address").dump(),
        R"({"mode":"direct","proxy":null,"source":"environment","detail":"Configurazione proxy ereditata dall'ambiente"})");
    EXPECT_EQ(desktop.queries, 0);
}

TEST_F(ProxyCommandsTest, only_http_and_https_addresses_are_resolved)
{
    auto ftp = resolved("ftp://h/");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().message, "Sono supportati solo indirizzi http/https");
    auto no_scheme = resolved("example.com");
    ASSERT_FALSE(no_scheme);
    EXPECT_EQ(no_scheme.error().message, "URL non valido: relative URL without a base");
    auto bad_port = resolved("http://h:99999/");
    ASSERT_FALSE(bad_port);
    EXPECT_EQ(bad_port.error().message, "URL non valido: invalid port number");

    desktop.settings = enabled_settings("a:3128");
    desktop.answer_with("DIRECT");
    resolve("HTTPS://Example.COM/x");
    EXPECT_EQ(desktop.last_url, "https://example.com/x");
}

TEST_F(ProxyCommandsTest, without_desktop_proxy_settings_the_answer_is_direct_without_a_query)
{
    for (auto const& settings :
        { std::optional<SystemProxySettings>(), std::optional(SystemProxySettings { false, "a:1", "x", "" }) }) {
        desktop.settings = settings;
        EXPECT_EQ(resolve("http://h/").dump(), R"({"mode":"direct","proxy":null,"source":"none","detail":null})");
    }
    EXPECT_EQ(desktop.queries, 0);
}

TEST_F(ProxyCommandsTest, the_source_label_says_whether_a_script_is_involved)
{
    desktop.answer_with("DIRECT");
    std::pair<SystemProxySettings, char const*> const cases[] = {
        { { true, "", "", "" }, "registry" },
        { { true, "a:1", "", "http://wpad/p.pac" }, "pac" },
        { { false, "", "", "http://wpad/p.pac" }, "pac" },
    };
    for (auto const& [settings, label] : cases) {
        desktop.settings = settings;
        EXPECT_EQ(resolve("http://h/")["source"], label);
    }
    EXPECT_EQ(desktop.queries, 3);
}

TEST_F(ProxyCommandsTest, a_direct_answer_adds_the_host_to_no_proxy_once)
{
    desktop.settings = enabled_settings("a:3128");
    desktop.answer_with("DIRECT\n");
    EXPECT_EQ(resolve("http://intranet.lan:8080/x").dump(),
        R"({"mode":"direct","proxy":null,"source":"registry","detail":"intranet.lan esclusa dal proxy"})");
    EXPECT_EQ(env("NO_PROXY"), "intranet.lan");
    resolve("http://intranet.lan/y");
    EXPECT_EQ(env("NO_PROXY"), "intranet.lan");

    ScopedEnv listed("NO_PROXY", "a, INTRANET.lan ,b");
    resolve("http://intranet.lan/");
    EXPECT_EQ(env("NO_PROXY"), "a, INTRANET.lan ,b");
    resolve("http://other.lan/");
    EXPECT_EQ(env("NO_PROXY"), "a, INTRANET.lan ,b,other.lan");
    EXPECT_EQ(env("HTTP_PROXY"), std::nullopt);
}

TEST_F(ProxyCommandsTest, a_proxy_answer_sets_both_proxy_variables)
{
    desktop.settings = enabled_settings("a:3128");
    ScopedEnv no_proxy("NO_PROXY", "kept");
    desktop.answer_with("PROXY http://user:pw@desk:3128/");
    EXPECT_EQ(resolve("https://h/").dump(),
        R"({"mode":"proxy","proxy":"http://user:pw@desk:3128","source":"registry","detail":null})");
    EXPECT_EQ(env("HTTP_PROXY"), "http://user:pw@desk:3128");
    EXPECT_EQ(env("HTTPS_PROXY"), "http://user:pw@desk:3128");
    EXPECT_EQ(env("NO_PROXY"), "kept");

    desktop.answer_with("PROXY desk:8080");
    EXPECT_EQ(resolve("https://h/")["proxy"], "http://desk:8080");
}

TEST_F(ProxyCommandsTest, a_failed_query_is_an_unsupported_answer_that_changes_nothing)
{
    desktop.settings = enabled_settings("a:3128");
    std::pair<std::function<void()>, std::string> const cases[] = {
        { [&] { desktop.answer_with("proxy http://p:1"); }, "risposta inattesa: proxy http://p:1" },
        { [&] { desktop.answer_with("PROXY"); }, "risposta inattesa: PROXY" },
        { [&] { desktop.answer_with("PROXY http://"); }, "proxy non interpretabile: PROXY http://" },
        { [&] { desktop.answer_with("", 1, "no config\n"); }, "libproxy ha restituito exit code: 1: no config" },
        { [&] {
             desktop.answer = { SystemProxyAnswer::Kind::TimedOut, {}, {}, {}, {} };
         },
            "timeout nella risoluzione del proxy di sistema" },
    };
    for (auto const& [prepare, detail] : cases) {
        prepare();
        auto answer = resolve("http://h/");
        EXPECT_EQ(answer["mode"], "unsupported");
        EXPECT_EQ(answer["proxy"], nullptr);
        EXPECT_EQ(answer["source"], "none");
        EXPECT_EQ(answer["detail"], detail);
    }
    EXPECT_EQ(env("HTTP_PROXY"), std::nullopt);
    EXPECT_EQ(env("NO_PROXY"), std::nullopt);
}

TEST_F(ProxyCommandsTest, diagnostic_lines_go_to_standard_error_without_credentials)
{
    desktop.settings = enabled_settings("a:3128");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(set_proxy_settings(context(), "manual", "http://user:secret@p:3128", "x.lan"));
    ASSERT_TRUE(set_proxy_settings(context(), "system", std::nullopt, std::nullopt));
    desktop.answer_with("DIRECT");
    resolve("http://h.lan/");
    desktop.answer_with("PROXY http://user:secret@desk:3128");
    resolve("http://h.lan/");
    desktop.answer_with("what");
    resolve("http://h.lan/");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "native_http proxy updated mode=manual http=http://***@p:3128 no_proxy=x.lan," + LOCAL
            + "\n"
              "native_http proxy updated mode=system http=http://a:3128 no_proxy="
            + LOCAL
            + "\n"
              "native_http proxy resolved host=h.lan proxy=direct\n"
              "native_http proxy resolved host=h.lan proxy=http://***@desk:3128\n"
              "native_http proxy resolution failed host=h.lan error=risposta inattesa: what\n");
}

TEST_F(ProxyCommandsTest, parallel_changes_all_succeed_and_the_stored_choice_matches_the_variables)
{
    struct Change {
        char const* mode;
        std::optional<std::string> url;
        records::ProxyOverride stored;
    };
    std::vector<Change> const changes {
        { "manual", "http://p:3128", { "manual", "http://p:3128", "" } },
        { "direct", std::nullopt, { "direct", "", "" } },
        { "manual", "http://q:8080", { "manual", "http://q:8080", "" } },
        { "system", std::nullopt, { "system", "", "" } },
    };
    constexpr size_t CALLS = 50;
    std::vector<std::string> failures(CALLS);
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStderr();
    for (size_t i = 0; i < CALLS; ++i) {
        threads.emplace_back([&, i] {
            auto const& change = changes[i % changes.size()];
            auto result = set_proxy_settings(context(), change.mode, change.url, std::nullopt);
            if (!result)
                failures[i] = result.error().message;
            // Other commands resolve folders and read the stored choice meanwhile.
            (void)load_proxy_override(IDENTIFIER);
        });
    }
    for (auto& thread : threads)
        thread.join();
    ::testing::internal::GetCapturedStderr();

    for (size_t i = 0; i < CALLS; ++i)
        EXPECT_EQ(failures[i], "") << "call " << i;
    auto stored = load_proxy_override(IDENTIFIER);
    auto found = std::find_if(changes.begin(), changes.end(), [&](Change const& c) { return c.stored == stored; });
    ASSERT_NE(found, changes.end()) << stored.mode << " " << stored.url;
    // The last change stored is the last applied.
    if (stored.mode == "manual")
        EXPECT_EQ(env("HTTP_PROXY"), stored.url);
    else if (stored.mode == "direct")
        EXPECT_EQ(env("NO_PROXY"), "*");
    else
        EXPECT_EQ(env("HTTP_PROXY"), std::nullopt);
}

TEST_F(ProxyCommandsTest, a_refusal_keeps_the_kind_of_what_failed_below_the_command)
{
    auto refused = set_proxy_settings(context(), "manual", "ftp://p:21", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Il proxy deve usare http:// o https://");
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);

    // A folder in the file's place cannot be replaced: the write's OS error comes up
    // through the store and the command, with the store's sentence in front.
    std::filesystem::create_directories(*proxy_config_path(IDENTIFIER) / "occupied");
    auto failed = set_proxy_settings(context(), "direct", std::nullopt, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Impossibile salvare le impostazioni proxy: "))
        << failed.error().message;
    EXPECT_EQ(failed.error().os_error, EISDIR) << failed.error().message;
    EXPECT_EQ(failed.error().kind, ErrorKind::Io);
}
