/*
 * Turns the stored proxy choice into the process's proxy variables and the web view's browser
 * arguments. The variables found at start are captured once and serve as the base for each later
 * change, so a choice can be undone. Reads through getenv happen under the environment lock, and
 * writes go out as one batch covering both spellings of a name. At startup the capture must come
 * before the first write.
 */
#include "core/network/proxy_environment.h"

#include "base/console.h"
#include "base/process/environment.h"
#include "base/process/process.h"
#include "core/network/proxy_text.h"
#include "core/network/system_proxy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <vector>

namespace zephrin::network {

std::string_view const WEBVIEW_BASE_ARGUMENTS
    = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

namespace {

    struct VariableNames {
        char const* upper;
        char const* lower;
    };

    // Programs differ in which spelling they read, so a value is written under both.
    VariableNames names_of(ProxyVariable variable)
    {
        switch (variable) {
        case ProxyVariable::Http:
            return { "HTTP_PROXY", "http_proxy" };
        case ProxyVariable::Https:
            return { "HTTPS_PROXY", "https_proxy" };
        case ProxyVariable::NoProxy:
            return { "NO_PROXY", "no_proxy" };
        }
        VERIFY_NOT_REACHED();
    }

    // An empty value or one that is not UTF-8 counts as unset. The caller holds the environment
    // lock, because a change could invalidate getenv's pointer before the text is copied.
    std::optional<std::string> usable_variable(char const* name)
    {
        char const* value = std::getenv(name);
        if (!value || !*value || !is_valid_utf8(value))
            return std::nullopt;
        return std::string(value);
    }

    // The changes that give a variable `value` under both its names. A value holding a
    // NUL cannot enter the environment: both names go instead, and a line says so.
    void add_proxy_changes(
        std::vector<process::EnvironmentChange>& changes, ProxyVariable variable, std::optional<std::string> value)
    {
        auto names = names_of(variable);
        if (value && value->find('\0') != std::string::npos) {
            write_proxy_diagnostic(fmt::format("native_http proxy variable rejected name={} reason=nul", names.upper));
            value.reset();
        }
        // The first entry copies the value and the second moves it; swapped, the second name would
        // get a moved-from value.
        changes.push_back({ names.upper, value });
        changes.push_back({ names.lower, std::move(value) });
    }

    struct ProxyVariables {
        std::optional<std::string> http;
        std::optional<std::string> https;
        std::optional<std::string> no_proxy;
    };

    // All six names are in the batch, absent values included, so a variable set by an earlier
    // choice is cleared and not left behind.
    void write_proxy_variables(ProxyVariables const& variables)
    {
        std::vector<process::EnvironmentChange> changes;
        add_proxy_changes(changes, ProxyVariable::Http, variables.http);
        add_proxy_changes(changes, ProxyVariable::Https, variables.https);
        add_proxy_changes(changes, ProxyVariable::NoProxy, variables.no_proxy);
        MUST(process::change_environment(changes));
    }

    // The upper-case name wins when both are usable. With HTTP_PROXY empty and http_proxy set, the
    // lower-case value is taken.
    std::optional<std::string> inherited_value(ProxyVariable variable)
    {
        auto names = names_of(variable);
        if (auto value = usable_variable(names.upper))
            return value;
        return usable_variable(names.lower);
    }

} // namespace

ProxyEnvironmentSnapshot capture_proxy_environment()
{
    // One lock spans all the reads, so the snapshot cannot mix values from before and after a
    // change.
    auto lock = process::lock_environment();
    return { inherited_value(ProxyVariable::Http), inherited_value(ProxyVariable::Https),
        inherited_value(ProxyVariable::NoProxy) };
}

ProxyEnvironmentSnapshot const& inherited_proxy_snapshot()
{
    // Captured on the first call and kept for the life of the process. If that call came after a
    // write to the variables, the program's own values would pass for inherited ones.
    static ProxyEnvironmentSnapshot const snapshot = capture_proxy_environment();
    return snapshot;
}

void set_proxy_variable(ProxyVariable variable, std::optional<std::string> const& value)
{
    std::vector<process::EnvironmentChange> changes;
    add_proxy_changes(changes, variable, value);
    MUST(process::change_environment(changes));
}

// Looks at the upper-case name alone, which suffices for values written here, as they go under
// both. Unlike the capture, it returns an empty value as "", not as absent.
std::optional<std::string> read_proxy_variable(ProxyVariable variable)
{
    auto lock = process::lock_environment();
    char const* value = std::getenv(names_of(variable).upper);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

EffectiveProxy apply_proxy_environment(records::ProxyOverride const& choice)
{
    return apply_proxy_environment(choice, inherited_proxy_snapshot(), system_proxy_source());
}

EffectiveProxy apply_proxy_environment(
    records::ProxyOverride const& choice, ProxyEnvironmentSnapshot const& snapshot, SystemProxySource& source)
{
    // The inherited variables, then what the choice puts in their place, written at once.
    ProxyVariables variables { snapshot.http, snapshot.https, snapshot.no_proxy };
    // The two structs are filled by position in different orders: ProxyVariables ends with the
    // exceptions, EffectiveProxy begins with them.
    EffectiveProxy effective;
    if (choice.mode == "direct") {
        // Removing the proxies also hides inherited ones, and "*" asks clients that honour
        // NO_PROXY to bypass a proxy for every host.
        variables = { std::nullopt, std::nullopt, "*" };
        effective = { "*", std::nullopt, std::nullopt };
    } else if (choice.mode == "manual") {
        // One address serves both schemes. If it does not normalise, both proxy variables are
        // removed.
        auto proxy = normalize_proxy_url(choice.url);
        auto bypass = normalize_no_proxy(choice.no_proxy);
        variables = { proxy, proxy, bypass };
        effective = { bypass, proxy, proxy };
    } else if (snapshot.holds_values()) {
        // The variables already hold the snapshot, so just the report is filled in; writing them
        // back below undoes an earlier choice.
        effective = { snapshot.no_proxy.value_or(""), snapshot.http, snapshot.https };
    } else if (auto settings = source.read_settings()) {
        std::optional<std::string> http, https;
        // With no fixed server switched on, for instance when the desktop uses a script, both
        // proxies stay absent, yet the exceptions are still written.
        if (settings->enabled)
            std::tie(http, https) = parse_proxy_server(settings->proxy_server);
        auto bypass = normalize_no_proxy(settings->proxy_override);
        auto present
            = [](std::optional<std::string> const& value) { return value && !value->empty() ? value : std::nullopt; };
        variables = { present(http), present(https), bypass };
        effective = { bypass, http, https };
    }
    write_proxy_variables(variables);
    return effective;
}

// No value means there are no arguments to impose: this is the result for the "system" mode and
// for a manual address that does not normalise.
std::optional<std::string> webview_browser_arguments_for(records::ProxyOverride const& choice)
{
    if (choice.mode == "direct")
        return fmt::format("{} --no-proxy-server", WEBVIEW_BASE_ARGUMENTS);
    if (choice.mode != "manual")
        return std::nullopt;
    auto proxy = normalize_proxy_url(choice.url);
    if (!proxy)
        return std::nullopt;
    auto arguments = fmt::format("{} --proxy-server={}", WEBVIEW_BASE_ARGUMENTS, *proxy);
    auto bypass = normalize_no_proxy(choice.no_proxy);
    std::replace(bypass.begin(), bypass.end(), ',', ';');
    if (!bypass.empty())
        arguments += " --proxy-bypass-list=" + bypass;
    return arguments;
}

std::optional<std::string> webview_browser_arguments(std::string_view identifier)
{
    return webview_browser_arguments_for(load_proxy_override(identifier));
}

// The addresses pass through redact_proxy_url because a proxy URL can carry a user name and
// password, and this line is printed.
std::string proxy_report_line(std::string_view mode, bool inherited, EffectiveProxy const& effective)
{
    return fmt::format("native_http proxy configured mode={} inherited={} http={} https={} no_proxy={}", mode,
        inherited ? "true" : "false", redact_proxy_url(effective.http), redact_proxy_url(effective.https),
        effective.no_proxy.empty() ? "none" : effective.no_proxy);
}

ProxyStartup configure_proxy_at_startup(std::string_view identifier)
{
    ProxyStartup startup;
    // Must stay ahead of apply_proxy_environment: this call fixes the snapshot while the variables
    // are still as inherited.
    startup.inherited = inherited_proxy_snapshot().holds_values();
    startup.choice = load_proxy_override(identifier);
    startup.effective = apply_proxy_environment(startup.choice);
    write_proxy_diagnostic(proxy_report_line(startup.choice.mode, startup.inherited, startup.effective));
    startup.browser_arguments = webview_browser_arguments(identifier);
    return startup;
}

void write_proxy_diagnostic(std::string_view line) { log::print_line(stderr, line); }

} // namespace zephrin::network
