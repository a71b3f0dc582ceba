#include "shell/webview_proxy.h"

#include "base/text/ascii.h"

#include <algorithm>
#include <string_view>

namespace zephrin::shell {

namespace {

    constexpr std::string_view PROXY_SERVER = "--proxy-server=";
    constexpr std::string_view BYPASS_LIST = "--proxy-bypass-list=";
    constexpr std::string_view NO_PROXY_SERVER = "--no-proxy-server";

    std::vector<std::string_view> split(std::string_view text, std::string_view separators)
    {
        std::vector<std::string_view> parts;
        for (auto part : ascii::split_non_empty(text, separators)) {
            if (part = ascii::trim(part); !part.empty())
                parts.push_back(part);
        }
        return parts;
    }

    // A browser names a proxy as "host:port" (meaning an HTTP proxy) or as a URI.
    std::string proxy_uri(std::string_view server)
    {
        if (server.find("://") != std::string_view::npos)
            return std::string(server);
        return "http://" + std::string(server);
    }

    // A browser's bypass rule in the resolver's form; nothing for the rules the resolver
    // cannot express ("<local>", the hostnames without a dot, and "<-loopback>").
    std::optional<std::string> ignore_host(std::string_view rule)
    {
        if (rule.starts_with('<'))
            return std::nullopt;
        if (size_t scheme = rule.find("://"); scheme != std::string_view::npos)
            rule = rule.substr(scheme + 3);
        if (rule.empty())
            return std::nullopt;
        return std::string(rule);
    }

} // namespace

WebviewProxy webview_proxy_from_browser_args(std::optional<std::string> const& arguments)
{
    WebviewProxy proxy;
    if (!arguments)
        return proxy;

    std::optional<std::string_view> server;
    std::optional<std::string_view> bypass;
    bool no_proxy = false;
    for (auto argument : split(*arguments, " \t")) {
        if (argument == NO_PROXY_SERVER)
            no_proxy = true;
        else if (argument.starts_with(PROXY_SERVER))
            server = argument.substr(PROXY_SERVER.size());
        else if (argument.starts_with(BYPASS_LIST))
            bypass = argument.substr(BYPASS_LIST.size());
    }

    // As in a browser, turning the proxy off wins over naming one.
    if (no_proxy || (server && ascii::trim(*server) == "direct://")) {
        proxy.mode = WebviewProxy::Mode::Direct;
        return proxy;
    }
    if (!server || ascii::trim(*server).empty())
        return proxy;

    // "*" bypasses every host, which the resolver's ignore list cannot say: no proxy.
    if (bypass) {
        auto rules = split(*bypass, ";,");
        if (std::find(rules.begin(), rules.end(), "*") != rules.end()) {
            proxy.mode = WebviewProxy::Mode::Direct;
            return proxy;
        }
    }

    proxy.mode = WebviewProxy::Mode::Manual;
    for (auto entry : split(*server, ";")) {
        size_t equals = entry.find('=');
        // "scheme=host:port" names the proxy of one scheme; a "=" after "://" belongs
        // to the address itself.
        if (equals != std::string_view::npos && entry.substr(0, equals).find("://") == std::string_view::npos) {
            std::string scheme = ascii::to_lower(ascii::trim(entry.substr(0, equals)));
            auto address = ascii::trim(entry.substr(equals + 1));
            if (!scheme.empty() && !address.empty())
                proxy.scheme_proxies.emplace_back(std::move(scheme), proxy_uri(address));
        } else if (proxy.default_proxy.empty()) {
            proxy.default_proxy = proxy_uri(entry);
        }
    }
    if (proxy.default_proxy.empty() && proxy.scheme_proxies.empty()) {
        proxy.mode = WebviewProxy::Mode::System;
        return proxy;
    }

    proxy.ignore_hosts = { "localhost", "127.0.0.0/8", "::1" };
    if (bypass) {
        for (auto rule : split(*bypass, ";,")) {
            auto host = ignore_host(rule);
            if (host
                && std::find(proxy.ignore_hosts.begin(), proxy.ignore_hosts.end(), *host) == proxy.ignore_hosts.end())
                proxy.ignore_hosts.push_back(std::move(*host));
        }
    }
    return proxy;
}

} // namespace zephrin::shell
