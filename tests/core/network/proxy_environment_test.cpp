#include "core/network/proxy_environment.h"
#include "core/network/proxy_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace zephrin::network;
using namespace zephrin::network::testing;

namespace {

constexpr char const* IDENTIFIER = "com.kestrelia.veltrix.zephrin";
std::string const LOCAL = "localhost,127.0.0.1,::1";
std::string const BASE = std::string(WEBVIEW_BASE_ARGUMENTS);

struct Variables {
    std::optional<std::string> http, https, no_proxy;
    bool operator==(Variables const&) const = default;
};

Variables upper_variables() { return { env("HTTP_PROXY"), env("HTTPS_PROXY"), env("NO_PROXY") }; }
Variables lower_variables() { return { env("http_proxy"), env("https_proxy"), env("no_proxy") }; }

std::ostream& operator<<(std::ostream& out, Variables const& v)
{
    return out << "{" << v.http.value_or("-") << ", " << v.https.value_or("-") << ", " << v.no_proxy.value_or("-")
               << "}";
}

} // namespace

TEST(ProxyEnvironment, the_snapshot_prefers_the_upper_case_name_and_skips_empty_or_invalid_values)
{
    CleanProxyEnvironment clean;
    ScopedEnv a("HTTP_PROXY", "http://upper:1");
    ScopedEnv b("http_proxy", "http://lower:1");
    ScopedEnv c("HTTPS_PROXY", "");
    ScopedEnv d("https_proxy", "http://lower:2");
    ScopedEnv e("NO_PROXY", "bad\xff");
    EXPECT_EQ(
        capture_proxy_environment(), (ProxyEnvironmentSnapshot { "http://upper:1", "http://lower:2", std::nullopt }));

    ScopedEnv f("no_proxy", "");
    ScopedEnv g("https_proxy", std::nullopt);
    ScopedEnv h("HTTP_PROXY", std::nullopt);
    ScopedEnv i("http_proxy", std::nullopt);
    auto snapshot = capture_proxy_environment();
    EXPECT_EQ(snapshot, ProxyEnvironmentSnapshot {});
    EXPECT_FALSE(snapshot.holds_values());
}

TEST(ProxyEnvironment, system_mode_keeps_what_was_inherited_without_asking_the_desktop)
{
    CleanProxyEnvironment clean;
    FakeSystemProxySource desktop;
    desktop.settings = enabled_settings("a:3128");
    ProxyEnvironmentSnapshot snapshot { "http://inherited:3128", std::nullopt, std::nullopt };
    auto effective = apply_proxy_environment({}, snapshot, desktop);
    EXPECT_EQ(desktop.reads, 0);
    EXPECT_EQ(effective, (EffectiveProxy { "", "http://inherited:3128", std::nullopt }));
    EXPECT_EQ(upper_variables(), (Variables { "http://inherited:3128", std::nullopt, std::nullopt }));
}

TEST(ProxyEnvironment, an_inherited_lower_case_no_proxy_alone_counts_as_inherited)
{
    CleanProxyEnvironment clean;
    ScopedEnv inherited("no_proxy", "corp.lan");
    auto snapshot = capture_proxy_environment();
    ASSERT_TRUE(snapshot.holds_values());
    FakeSystemProxySource desktop;
    auto effective = apply_proxy_environment({}, snapshot, desktop);
    EXPECT_EQ(desktop.reads, 0);
    EXPECT_EQ(effective, (EffectiveProxy { "corp.lan", std::nullopt, std::nullopt }));
    EXPECT_EQ(env("NO_PROXY"), "corp.lan");
}

TEST(ProxyEnvironment, direct_mode_empties_the_variables_and_system_mode_brings_them_back)
{
    CleanProxyEnvironment clean;
    ScopedEnv inherited("HTTP_PROXY", "http://inherited:3128");
    ScopedEnv inherited_lower("http_proxy", "http://inherited:3128");
    auto snapshot = capture_proxy_environment();
    FakeSystemProxySource desktop;

    auto effective = apply_proxy_environment({ "direct", "", "" }, snapshot, desktop);
    EXPECT_EQ(effective, (EffectiveProxy { "*", std::nullopt, std::nullopt }));
    EXPECT_EQ(upper_variables(), (Variables { std::nullopt, std::nullopt, "*" }));
    // The lower-case spellings follow, so no client falls back to the inherited proxy.
    EXPECT_EQ(lower_variables(), (Variables { std::nullopt, std::nullopt, "*" }));

    effective = apply_proxy_environment({ "system", "", "" }, snapshot, desktop);
    EXPECT_EQ(effective, (EffectiveProxy { "", "http://inherited:3128", std::nullopt }));
    EXPECT_EQ(upper_variables(), (Variables { "http://inherited:3128", std::nullopt, std::nullopt }));
    EXPECT_EQ(lower_variables(), (Variables { "http://inherited:3128", std::nullopt, std::nullopt }));
    EXPECT_EQ(desktop.reads, 0);
}

TEST(ProxyEnvironment, manual_mode_sets_both_proxies_and_the_normalised_bypass_list)
{
    CleanProxyEnvironment clean;
    FakeSystemProxySource desktop;
    auto effective = apply_proxy_environment({ "manual", "10.0.0.5:3128", "" }, {}, desktop);
    EXPECT_EQ(effective, (EffectiveProxy { LOCAL, "http://10.0.0.5:3128", "http://10.0.0.5:3128" }));
    EXPECT_EQ(upper_variables(), (Variables { "http://10.0.0.5:3128", "http://10.0.0.5:3128", LOCAL }));
    EXPECT_EQ(webview_browser_arguments_for({ "manual", "10.0.0.5:3128", "" }),
        BASE + " --proxy-server=http://10.0.0.5:3128 --proxy-bypass-list=localhost;127.0.0.1;::1");
}

TEST(ProxyEnvironment, manual_mode_without_a_usable_address_keeps_only_the_bypass_list)
{
    CleanProxyEnvironment clean;
    ScopedEnv inherited("HTTPS_PROXY", "http://inherited:1");
    FakeSystemProxySource desktop;
    auto effective = apply_proxy_environment({ "manual", "", "*.lan" }, capture_proxy_environment(), desktop);
    EXPECT_EQ(effective, (EffectiveProxy { ".lan," + LOCAL, std::nullopt, std::nullopt }));
    EXPECT_EQ(upper_variables(), (Variables { std::nullopt, std::nullopt, ".lan," + LOCAL }));
    EXPECT_EQ(webview_browser_arguments_for({ "manual", "", "*.lan" }), std::nullopt);
    EXPECT_EQ(webview_browser_arguments_for({ "manual", "http://", "" }), std::nullopt);
}

TEST(ProxyEnvironment, system_mode_without_inherited_values_takes_the_desktop_settings)
{
    struct Case {
        char const* name;
        std::optional<SystemProxySettings> settings;
        EffectiveProxy expected;
    };
    Case const cases[] = {
        { "proxy off, local names bypassed", SystemProxySettings { false, "a:3128", "<local>", "" },
            { LOCAL, std::nullopt, std::nullopt } },
        { "one proxy per scheme", enabled_settings("http=a:3128;https=b:3129"),
            { LOCAL, "http://a:3128", "http://b:3129" } },
        { "no desktop settings", std::nullopt, { "", std::nullopt, std::nullopt } },
        { "a script is no proxy here", SystemProxySettings { false, "", "", "http://wpad/proxy.pac" },
            { LOCAL, std::nullopt, std::nullopt } },
    };
    for (auto const& c : cases) {
        CleanProxyEnvironment clean;
        FakeSystemProxySource desktop;
        desktop.settings = c.settings;
        auto effective = apply_proxy_environment({ "system", "", "" }, {}, desktop);
        EXPECT_EQ(desktop.reads, 1) << c.name;
        EXPECT_EQ(effective, c.expected) << c.name;
        Variables expected { c.expected.http, c.expected.https,
            c.expected.no_proxy.empty() ? std::nullopt : std::optional(c.expected.no_proxy) };
        EXPECT_EQ(upper_variables(), expected) << c.name;
    }
}

TEST(ProxyEnvironment, a_stored_mode_of_another_spelling_acts_as_system)
{
    CleanProxyEnvironment clean;
    FakeSystemProxySource desktop;
    desktop.settings = enabled_settings("a:3128");
    auto effective = apply_proxy_environment({ "Manual", "http://ignored:1", "" }, {}, desktop);
    EXPECT_EQ(effective.http, "http://a:3128");
    EXPECT_EQ(webview_browser_arguments_for({ "Manual", "http://ignored:1", "" }), std::nullopt);
}

TEST(ProxyEnvironment, a_value_with_a_nul_never_reaches_the_environment)
{
    CleanProxyEnvironment clean;
    FakeSystemProxySource desktop;
    std::string with_nul("http://p:1\0x", 12);
    apply_proxy_environment({ "manual", with_nul, "" }, {}, desktop);
    EXPECT_EQ(env("HTTP_PROXY"), std::nullopt);
    EXPECT_EQ(env("HTTPS_PROXY"), std::nullopt);
    EXPECT_EQ(env("NO_PROXY"), LOCAL);
}

TEST(ProxyEnvironment, a_table_that_a_reader_holds_never_changes_under_it)
{
    // getenv on a library's thread (the desktop settings library starts one while the
    // start-up writes these variables) walks the table without any lock of ours.
    CleanProxyEnvironment clean;
    struct Change {
        ProxyVariable variable;
        std::optional<std::string> value;
    };
    Change const CHANGES[] = {
        { ProxyVariable::Http, "http://a.lan:3128" }, // a new variable: the table grows
        { ProxyVariable::Https, "http://a.lan:3128" },
        { ProxyVariable::Http, "http://b.lan:3128" }, // another value
        { ProxyVariable::NoProxy, "*.lan" },
        { ProxyVariable::Http, std::nullopt }, // a removal
        { ProxyVariable::NoProxy, std::nullopt },
        { ProxyVariable::Https, std::nullopt },
    };
    for (int round = 0; round < 20; ++round) {
        for (auto const& change : CHANGES) {
            char** held = environ;
            std::vector<std::pair<char*, std::string>> before;
            for (char** entry = held; *entry; ++entry)
                before.emplace_back(*entry, *entry);
            set_proxy_variable(change.variable, change.value);
            size_t index = 0;
            for (; held[index] && index < before.size(); ++index) {
                ASSERT_EQ(held[index], before[index].first) << "round " << round << ", entry " << index;
                ASSERT_EQ(held[index], before[index].second) << "round " << round << ", entry " << index;
            }
            ASSERT_EQ(index, before.size()) << "round " << round;
            ASSERT_EQ(held[index], nullptr) << "round " << round;
        }
    }
    EXPECT_EQ(upper_variables(), Variables {});
}

TEST(ProxyEnvironment, browser_arguments_follow_the_stored_choice)
{
    TempConfigHome home;
    EXPECT_EQ(webview_browser_arguments(IDENTIFIER), std::nullopt); // no file: system
    ASSERT_TRUE(save_proxy_override(IDENTIFIER, { "direct", "", "" }));
    EXPECT_EQ(webview_browser_arguments(IDENTIFIER), BASE + " --no-proxy-server");
    EXPECT_EQ(BASE.size(), 105u);
    ASSERT_TRUE(save_proxy_override(IDENTIFIER, { "manual", "https://p:8443/", "<local>;*.corp" }));
    EXPECT_EQ(webview_browser_arguments(IDENTIFIER),
        BASE + " --proxy-server=https://p:8443 --proxy-bypass-list=localhost;127.0.0.1;::1;.corp");
}

TEST(ProxyEnvironment, the_report_line_masks_credentials_and_shows_none_for_what_is_missing)
{
    EXPECT_EQ(proxy_report_line("system", false, {}),
        "native_http proxy configured mode=system inherited=false http=none https=none no_proxy=none");
    EXPECT_EQ(proxy_report_line("manual", true, { LOCAL, "http://user:secret@p:3128", "http://user:secret@p:3128" }),
        "native_http proxy configured mode=manual inherited=true http=http://***@p:3128 https=http://***@p:3128 "
        "no_proxy="
            + LOCAL);
}

namespace {

// Both run in a fresh child process: the start-up reads the process's own snapshot,
// which is taken once per process.
bool start_up_with_a_stored_manual_choice()
{
    CleanProxyEnvironment clean;
    ScopedEnv inherited("HTTP_PROXY", "http://user:secret@inherited:3128");
    TempConfigHome home;
    if (!save_proxy_override(IDENTIFIER, { "manual", "http://u:pw@manual:8080/", "*.lan" }))
        return false;
    set_system_proxy_source(std::make_shared<FakeSystemProxySource>());
    auto startup = configure_proxy_at_startup(IDENTIFIER);
    return startup.inherited && startup.choice.mode == "manual" && env("HTTP_PROXY") == "http://u:pw@manual:8080"
        && startup.browser_arguments
        == BASE + " --proxy-server=http://u:pw@manual:8080 --proxy-bypass-list=.lan;localhost;127.0.0.1;::1";
}

bool start_up_direct_then_return_to_system()
{
    CleanProxyEnvironment clean;
    ScopedEnv inherited("https_proxy", "http://inherited:3128");
    TempConfigHome home;
    if (!save_proxy_override(IDENTIFIER, { "direct", "", "" }))
        return false;
    set_system_proxy_source(std::make_shared<FakeSystemProxySource>());
    auto startup = configure_proxy_at_startup(IDENTIFIER);
    bool direct = !env("HTTPS_PROXY") && !env("https_proxy") && env("NO_PROXY") == "*";
    auto effective = apply_proxy_environment({ "system", "", "" });
    bool restored = effective.https == "http://inherited:3128" && env("HTTPS_PROXY") == "http://inherited:3128"
        && !env("NO_PROXY");
    return startup.inherited && direct && restored;
}

} // namespace

TEST(ProxyEnvironmentStartup, the_start_up_applies_the_stored_choice_and_reports_it)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(start_up_with_a_stored_manual_choice() ? 0 : 1), ::testing::ExitedWithCode(0),
        "native_http proxy configured mode=manual inherited=true http=http://\\*\\*\\*@manual:8080 "
        "https=http://\\*\\*\\*@manual:8080 no_proxy=\\.lan,localhost,127\\.0\\.0\\.1,::1\n");
}

TEST(ProxyEnvironmentStartup, a_later_return_to_system_restores_what_the_process_inherited)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(start_up_direct_then_return_to_system() ? 0 : 1), ::testing::ExitedWithCode(0),
        "mode=direct inherited=true http=none https=none no_proxy=\\*");
}
