#pragma once

#include "core/network/proxy_override.h"

#include <optional>
#include <string>
#include <string_view>

// The program's own HTTP clients and its child processes take their proxy from
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY; the web view takes it from its browser
// arguments (WebKit proxy settings on this desktop). This file turns the stored
// choice into both, and keeps the variables the process inherited so that a choice
// can be changed and changed back without losing them.
//
// The variables are process-wide, written through process::change_environment (threads
// of libraries may read them at any time): at start-up on the main thread, later by the
// proxy commands; the last write wins.
namespace zephrin::network {

class SystemProxySource;

// The proxy variables as the process inherited them. For each field the upper-case
// name, else the lower-case one; unset, empty or invalid UTF-8 counts as absent.
struct ProxyEnvironmentSnapshot {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> no_proxy;

    bool holds_values() const { return http || https || no_proxy; }
    bool operator==(ProxyEnvironmentSnapshot const&) const = default;
};

// Reads the variables now.
ProxyEnvironmentSnapshot capture_proxy_environment();

// The snapshot of the process, taken by its first reader and never again. Safe to read
// from any thread.
ProxyEnvironmentSnapshot const& inherited_proxy_snapshot();

// The proxy in force once a choice is applied.
struct EffectiveProxy {
    std::string no_proxy; // may be empty
    std::optional<std::string> http;
    std::optional<std::string> https;

    bool operator==(EffectiveProxy const&) const = default;
};

// Restores the inherited variables, then applies the choice. Never fails: a choice
// that cannot be used leads to fewer variables.
EffectiveProxy apply_proxy_environment(records::ProxyOverride const&);
EffectiveProxy apply_proxy_environment(
    records::ProxyOverride const&, ProxyEnvironmentSnapshot const&, SystemProxySource&);

enum class ProxyVariable {
    Http,
    Https,
    NoProxy,
};

// Sets (or, without a value, removes) a proxy variable under its upper-case name and,
// as on systems where the two spellings are one variable, its lower-case name, so no
// child program or HTTP client falls back to a stale lower-case value. A value holding
// a NUL cannot enter the environment: the variable is removed and a line says so.
void set_proxy_variable(ProxyVariable, std::optional<std::string> const& value);
// The upper-case variable now; unset or invalid UTF-8 gives nothing.
std::optional<std::string> read_proxy_variable(ProxyVariable);

// The fixed browser flags every proxy argument text starts with.
extern std::string_view const WEBVIEW_BASE_ARGUMENTS;

// The web view's additional browser arguments for the choice stored under the
// identifier, or nothing when the web view keeps the arguments of its configuration.
// The desktop backend reads them into WebKit's proxy settings
// (shell::webview_proxy_from_browser_args).
std::optional<std::string> webview_browser_arguments(std::string_view identifier);
std::optional<std::string> webview_browser_arguments_for(records::ProxyOverride const&);

// What the start-up did with the proxy choice.
struct ProxyStartup {
    bool inherited = false;
    records::ProxyOverride choice;
    EffectiveProxy effective;
    // For every window of the built-in configuration, replacing its configured
    // arguments; nothing leaves them as configured.
    std::optional<std::string> browser_arguments;
};

// "native_http proxy configured mode=… inherited=… http=… https=… no_proxy=…",
// credentials masked, without the line end.
std::string proxy_report_line(std::string_view mode, bool inherited, EffectiveProxy const&);

// The start-up's proxy steps, in order: take the snapshot, load the stored choice,
// apply it, write the report line to standard error, and compute the browser
// arguments. Runs on the main thread at start-up; cannot fail.
ProxyStartup configure_proxy_at_startup(std::string_view identifier);

// One diagnostic line to standard error; nothing when there is no such stream.
void write_proxy_diagnostic(std::string_view line);

} // namespace zephrin::network
