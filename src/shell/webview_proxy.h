#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zephrin::shell {

// How the web views reach the network, read from a window's browser-argument text: the
// start-up writes the stored proxy choice there in the form of browser switches
// ("--no-proxy-server", "--proxy-server=X --proxy-bypass-list=a;b"), next to switches
// that mean nothing to our web view and are ignored.
struct WebviewProxy {
    enum class Mode {
        // No switch: the desktop's own proxy settings.
        System,
        // "--no-proxy-server": every address directly.
        Direct,
        // "--proxy-server=...": the proxies below.
        Manual,
    };
    Mode mode = Mode::System;
    // The proxy for every scheme, as a URI ("http://host:port"); empty when the switch
    // named proxies per scheme only.
    std::string default_proxy;
    // From the "http=host:port;https=..." form: scheme and proxy URI.
    std::vector<std::pair<std::string, std::string>> scheme_proxies;
    // Hosts and networks that are reached directly, in the form GLib's proxy resolver
    // reads ("*.example.com", "10.0.0.0/8", "localhost"). Loopback is always here: a
    // browser never sends loopback traffic through a proxy.
    std::vector<std::string> ignore_hosts;

    bool operator==(WebviewProxy const&) const = default;
};

WebviewProxy webview_proxy_from_browser_args(std::optional<std::string> const& arguments);

} // namespace zephrin::shell
