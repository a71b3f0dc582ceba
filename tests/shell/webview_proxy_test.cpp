#include "shell/webview_proxy.h"

#include <gtest/gtest.h>

using namespace zephrin::shell;

namespace {

using Mode = WebviewProxy::Mode;

std::vector<std::string> with_loopback(std::vector<std::string> extra)
{
    std::vector<std::string> hosts { "localhost", "127.0.0.0/8", "::1" };
    hosts.insert(hosts.end(), extra.begin(), extra.end());
    return hosts;
}

WebviewProxy direct()
{
    WebviewProxy proxy;
    proxy.mode = Mode::Direct;
    return proxy;
}

WebviewProxy manual(std::string default_proxy, std::vector<std::string> extra_ignored = {},
    std::vector<std::pair<std::string, std::string>> scheme_proxies = {})
{
    WebviewProxy proxy;
    proxy.mode = Mode::Manual;
    proxy.default_proxy = std::move(default_proxy);
    proxy.scheme_proxies = std::move(scheme_proxies);
    proxy.ignore_hosts = with_loopback(std::move(extra_ignored));
    return proxy;
}

constexpr char const* FEATURES
    = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

} // namespace

TEST(WebviewProxy, browser_arguments_map_onto_proxy_settings)
{
    struct Case {
        std::optional<std::string> arguments;
        WebviewProxy expected;
    };
    std::string features = FEATURES;
    Case const cases[] = {
        { std::nullopt, {} },
        { features, {} },
        { features + " --no-proxy-server", direct() },
        { features + " --proxy-server=http://127.0.0.1:3128", manual("http://127.0.0.1:3128") },
        // A bare host and port is an HTTP proxy.
        { "--proxy-server=proxy.corp:8080", manual("http://proxy.corp:8080") },
        { "--proxy-server=socks5://10.0.0.1:1080", manual("socks5://10.0.0.1:1080") },
        // The bypass list is separated by semicolons; rules the resolver cannot express are dropped.
        { features
                + " --proxy-server=http://u:p@proxy:8080 "
                  "--proxy-bypass-list=*.corp.example;10.0.0.0/8;<local>;localhost;http://intranet",
            manual("http://u:p@proxy:8080", { "*.corp.example", "10.0.0.0/8", "intranet" }) },
        // Proxies per scheme.
        { "--proxy-server=http=a:1;https=b:2",
            manual("", {}, { { "http", "http://a:1" }, { "https", "http://b:2" } }) },
        // Turning the proxy off wins, in whatever order the switches come.
        { "--proxy-server=http://proxy:1 --no-proxy-server", direct() },
        { "--proxy-server=direct://", direct() },
        // Bypassing every host is no proxy at all.
        { "--proxy-server=http://proxy:1 --proxy-bypass-list=a;*", direct() },
        // An empty proxy switch leaves the desktop's settings in force.
        { "--proxy-server= --proxy-bypass-list=a", {} },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.arguments.value_or("(none)"));
        EXPECT_EQ(webview_proxy_from_browser_args(test.arguments), test.expected);
    }
}
