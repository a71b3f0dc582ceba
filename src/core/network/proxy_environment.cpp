#include "core/network/proxy_environment.h"

#include "base/console.h"
#include "base/process.h"
#include "core/network/proxy_text.h"
#include "core/network/system_proxy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace zephrin::network {

std::string_view const WEBVIEW_BASE_ARGUMENTS
    = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

namespace {

    struct VariableNames {
        char const* upper;
        char const* lower;
    };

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

    std::optional<std::string> usable_variable(char const* name)
    {
        char const* value = std::getenv(name);
        if (!value || !*value || !is_valid_utf8(value))
            return std::nullopt;
        return std::string(value);
    }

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
    auto lock = process::lock_environment();
    return { inherited_value(ProxyVariable::Http), inherited_value(ProxyVariable::Https),
        inherited_value(ProxyVariable::NoProxy) };
}

ProxyEnvironmentSnapshot const& inherited_proxy_snapshot()
{
    static ProxyEnvironmentSnapshot const snapshot = capture_proxy_environment();
    return snapshot;
}

void set_proxy_variable(ProxyVariable variable, std::optional<std::string> const& value)
{
    auto names = names_of(variable);
    auto lock = process::lock_environment();
    if (value && value->find('\0') != std::string::npos) {
        write_proxy_diagnostic(fmt::format("native_http proxy variable rejected name={} reason=nul", names.upper));
        ::unsetenv(names.upper);
        ::unsetenv(names.lower);
        return;
    }
    if (value) {
        ::setenv(names.upper, value->c_str(), 1);
        ::setenv(names.lower, value->c_str(), 1);
    } else {
        ::unsetenv(names.upper);
        ::unsetenv(names.lower);
    }
}

std::optional<std::string> read_proxy_variable(ProxyVariable variable)
{
    auto lock = process::lock_environment();
    char const* value = std::getenv(names_of(variable).upper);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

EffectiveProxy apply_proxy_environment(ProxyOverride const& choice)
{
    return apply_proxy_environment(choice, inherited_proxy_snapshot(), system_proxy_source());
}

EffectiveProxy apply_proxy_environment(
    ProxyOverride const& choice, ProxyEnvironmentSnapshot const& snapshot, SystemProxySource& source)
{
    set_proxy_variable(ProxyVariable::Http, snapshot.http);
    set_proxy_variable(ProxyVariable::Https, snapshot.https);
    set_proxy_variable(ProxyVariable::NoProxy, snapshot.no_proxy);

    if (choice.mode == "direct") {
        set_proxy_variable(ProxyVariable::Http, std::nullopt);
        set_proxy_variable(ProxyVariable::Https, std::nullopt);
        set_proxy_variable(ProxyVariable::NoProxy, "*");
        return { "*", std::nullopt, std::nullopt };
    }
    if (choice.mode == "manual") {
        auto proxy = normalize_proxy_url(choice.url);
        auto bypass = normalize_no_proxy(choice.noProxy);
        set_proxy_variable(ProxyVariable::Http, proxy);
        set_proxy_variable(ProxyVariable::Https, proxy);
        set_proxy_variable(ProxyVariable::NoProxy, bypass);
        return { bypass, proxy, proxy };
    }

    if (snapshot.holds_values())
        return { snapshot.no_proxy.value_or(""), snapshot.http, snapshot.https };

    auto settings = source.read_settings();
    if (!settings)
        return {};
    std::optional<std::string> http, https;
    if (settings->enabled)
        std::tie(http, https) = parse_proxy_server(settings->proxy_server);
    auto bypass = normalize_no_proxy(settings->proxy_override);
    auto present
        = [](std::optional<std::string> const& value) { return value && !value->empty() ? value : std::nullopt; };
    set_proxy_variable(ProxyVariable::Http, present(http));
    set_proxy_variable(ProxyVariable::Https, present(https));
    set_proxy_variable(ProxyVariable::NoProxy, bypass);
    return { bypass, http, https };
}

std::optional<std::string> webview_browser_arguments_for(ProxyOverride const& choice)
{
    if (choice.mode == "direct")
        return fmt::format("{} --no-proxy-server", WEBVIEW_BASE_ARGUMENTS);
    if (choice.mode != "manual")
        return std::nullopt;
    auto proxy = normalize_proxy_url(choice.url);
    if (!proxy)
        return std::nullopt;
    auto arguments = fmt::format("{} --proxy-server={}", WEBVIEW_BASE_ARGUMENTS, *proxy);
    auto bypass = normalize_no_proxy(choice.noProxy);
    std::replace(bypass.begin(), bypass.end(), ',', ';');
    if (!bypass.empty())
        arguments += " --proxy-bypass-list=" + bypass;
    return arguments;
}

std::optional<std::string> webview_browser_arguments(std::string_view identifier)
{
    return webview_browser_arguments_for(load_proxy_override(identifier));
}

std::string proxy_report_line(std::string_view mode, bool inherited, EffectiveProxy const& effective)
{
    return fmt::format("native_http proxy configured mode={} inherited={} http={} https={} no_proxy={}", mode,
        inherited ? "true" : "false", redact_proxy_url(effective.http), redact_proxy_url(effective.https),
        effective.no_proxy.empty() ? "none" : effective.no_proxy);
}

ProxyStartup configure_proxy_at_startup(std::string_view identifier)
{
    ProxyStartup startup;
    startup.inherited = inherited_proxy_snapshot().holds_values();
    startup.choice = load_proxy_override(identifier);
    startup.effective = apply_proxy_environment(startup.choice);
    write_proxy_diagnostic(proxy_report_line(startup.choice.mode, startup.inherited, startup.effective));
    startup.browser_arguments = webview_browser_arguments(identifier);
    return startup;
}

void write_proxy_diagnostic(std::string_view line) { log::print_line(stderr, line); }

} // namespace zephrin::network
