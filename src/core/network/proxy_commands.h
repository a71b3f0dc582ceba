#pragma once

#include "base/async/runtime.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/network/proxy_environment.h"

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The bodies of the proxy commands of the web interface. Each returns the command's
// record (its members in the order the interface expects) or the Italian failure
// text. They take no lock: the proxy variables are process-wide and the last write
// wins. `resolve_system_proxy` may wait up to its time limit for the desktop's
// answer; the command awaits it on the runtime.
namespace zephrin::network {

class SystemProxySource;

// What the commands work with. The default reads the snapshot of the process and
// the desktop's proxy settings; tests give their own.
struct ProxyCommandContext {
    std::string identifier;
    ProxyEnvironmentSnapshot const* snapshot = nullptr; // the process's when null
    SystemProxySource* source = nullptr; // the process's when null
    std::chrono::milliseconds resolution_limit = std::chrono::seconds(5);

    ProxyEnvironmentSnapshot const& environment_snapshot() const;
    SystemProxySource& system_source() const;
};

// ProxySettingsStatus: mode, url, noProxy, effectiveHttp, effectiveHttps,
// effectiveNoProxy, systemProxy, systemBypass, systemDetection, inheritedEnvironment.
OrderedJson build_proxy_settings_status(records::ProxyOverride const&, ProxyCommandContext const&);

// `get_proxy_settings` (no arguments).
ErrorOr<OrderedJson> get_proxy_settings(ProxyCommandContext const&);

// `set_proxy_settings` {mode, url?, noProxy?}.
ErrorOr<OrderedJson> set_proxy_settings(ProxyCommandContext const&, std::string const& mode,
    std::optional<std::string> const& url, std::optional<std::string> const& no_proxy);

// `resolve_system_proxy` {url}: ProxyResolution {mode, proxy, source, detail}. Reads
// the stored choice and the desktop's settings on the calling thread (file work), then
// asks the desktop without a thread held; `done` gets the result on `reply_on`.
void resolve_system_proxy(Runtime&, ProxyCommandContext const&, std::string const& url, Sequence reply_on,
    std::function<void(ErrorOr<OrderedJson>)> done);

} // namespace zephrin::network

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::network {

// Binds `get_proxy_settings`, `set_proxy_settings` and `resolve_system_proxy`.
void bind_proxy_commands(shell::CommandSet&);

} // namespace zephrin::network
