#include "base/http/http_client.h"
#include "base/text/ascii.h"
#include "core/network/proxy_commands.h"
#include "core/network/proxy_test_support.h"
#include "support/child_run.h"
#include "support/http_fetch.h"
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <thread>

using namespace zephrin;
using namespace zephrin::network;
using namespace zephrin::network::testing;
using namespace std::chrono_literals;

namespace {

constexpr char const* IDENTIFIER = "com.kestrelia.veltrix.zephrin";

int free_loopback_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool accepts_connections(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// tinyproxy on 127.0.0.1, in the foreground, logging every request to a file.
class Tinyproxy {
public:
    static std::optional<Tinyproxy> start(std::filesystem::path const& folder)
    {
        Tinyproxy proxy;
        proxy.m_port = free_loopback_port();
        proxy.m_log = folder / "tinyproxy.log";
        auto config = folder / "tinyproxy.conf";
        write_file_text(config,
            "Port " + std::to_string(proxy.m_port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + proxy.m_log.string()
                + "\"\nLogLevel Info\nMaxClients 10\nAllow 127.0.0.1\n");
        process::SpawnOptions options;
        options.program = "tinyproxy";
        options.arguments = { "-d", "-c", config.string() };
        options.stdout_stream = process::Stream::Null;
        options.stderr_stream = process::Stream::Null;
        auto child = process::Child::spawn(options);
        if (!child)
            return std::nullopt;
        proxy.m_child.emplace(std::move(*child));
        for (int i = 0; i < 500 && !accepts_connections(proxy.m_port); ++i)
            std::this_thread::sleep_for(10ms);
        if (!accepts_connections(proxy.m_port))
            return std::nullopt;
        return proxy;
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string log() const { return test_support::read_file_text(m_log); }

private:
    int m_port = 0;
    std::filesystem::path m_log;
    std::optional<process::Child> m_child;
};

bool has_program(char const* name)
{
    process::RunOptions options;
    options.spawn.program = "/bin/sh";
    options.spawn.arguments = { "-c", std::string("command -v ") + name };
    auto output = zephrin::test_support::run_child(std::move(options));
    return output && output->status.success();
}

// The stored choice, the environment and a real proxy, with the program's HTTP
// client between them; the target server listens on 127.0.0.2, which the default
// bypass list does not name.
struct TinyproxyTest : ::testing::Test {
    CleanProxyEnvironment clean;
    TempConfigHome home;
    FakeSystemProxySource desktop;
    ProxyEnvironmentSnapshot snapshot;
    std::optional<Tinyproxy> proxy;
    std::optional<zephrin::test_support::TestHttpServer> target;
    zephrin::test_support::TurnedRuntime turned;

    void SetUp() override
    {
        if (!has_program("tinyproxy"))
            GTEST_SKIP() << "tinyproxy is missing (Debian package tinyproxy)";
        proxy = Tinyproxy::start(home.path());
        ASSERT_TRUE(proxy) << "tinyproxy did not start";
        target = zephrin::test_support::TestHttpServer::start({ "--host", "127.0.0.2" });
        ASSERT_TRUE(target) << "the target server did not start on 127.0.0.2";
    }

    ProxyCommandContext context() { return { IDENTIFIER, &snapshot, &desktop }; }
    std::string target_address() { return "127.0.0.2:" + std::to_string(target->port()); }

    // Fetches the target through the program's HTTP client; true when it went through
    // tinyproxy, as its log and its Via header tell.
    bool fetch_went_through_proxy()
    {
        auto log_before = proxy->log();
        http::Request request;
        request.url = target->url("/echo", "127.0.0.2");
        auto response = test_support::fetch_to_end(turned, std::move(request));
        EXPECT_TRUE(response) << response.error().message;
        if (!response)
            return false;
        EXPECT_EQ(response->status, 200);
        bool via = false;
        auto echo = nlohmann::json::parse(response->body);
        for (auto const& header : echo["headers"]) {
            if (ascii::equals_ignoring_case(header[0].get<std::string>(), "via")
                && header[1].get<std::string>().find("tinyproxy") != std::string::npos)
                via = true;
        }
        bool logged = proxy->log().substr(log_before.size()).find(target_address()) != std::string::npos;
        EXPECT_EQ(via, logged) << "tinyproxy's log and the Via header disagree: " << response->body;
        return via && logged;
    }
};

} // namespace

TEST_F(TinyproxyTest, a_manual_proxy_carries_the_request_unless_the_host_is_bypassed)
{
    auto status = set_proxy_settings(context(), "manual", proxy->url(), std::nullopt);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(env("HTTP_PROXY"), proxy->url());
    EXPECT_TRUE(fetch_went_through_proxy());

    status = set_proxy_settings(context(), "manual", proxy->url(), "127.0.0.2");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(env("NO_PROXY"), "127.0.0.2,localhost,127.0.0.1,::1");
    EXPECT_FALSE(fetch_went_through_proxy());

    status = set_proxy_settings(context(), "manual", proxy->url(), "127.0.*");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_FALSE(fetch_went_through_proxy()) << "a wildcard becomes a CIDR block the client honours";
}

TEST_F(TinyproxyTest, direct_mode_empties_the_variables_and_system_mode_restores_the_inherited_ones)
{
    // The process "inherited" tinyproxy as its proxy.
    snapshot.http = proxy->url();
    apply_proxy_environment({}, snapshot, desktop);
    EXPECT_TRUE(fetch_went_through_proxy());

    auto status = set_proxy_settings(context(), "direct", std::nullopt, std::nullopt);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(env("HTTP_PROXY"), std::nullopt);
    EXPECT_EQ(env("http_proxy"), std::nullopt);
    EXPECT_EQ(env("HTTPS_PROXY"), std::nullopt);
    EXPECT_EQ(env("NO_PROXY"), "*");
    EXPECT_FALSE(fetch_went_through_proxy());

    status = set_proxy_settings(context(), "system", std::nullopt, std::nullopt);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(env("HTTP_PROXY"), proxy->url());
    EXPECT_EQ(env("NO_PROXY"), std::nullopt);
    EXPECT_EQ((*status)["inheritedEnvironment"], true);
    EXPECT_TRUE(fetch_went_through_proxy());
}

TEST_F(TinyproxyTest, the_desktop_proxy_is_used_in_system_mode_without_inherited_values)
{
    desktop.settings = SystemProxySettings { true, "http=" + proxy->url().substr(7), "", "" };
    auto status = set_proxy_settings(context(), "system", std::nullopt, std::nullopt);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(env("HTTP_PROXY"), proxy->url());
    EXPECT_TRUE(fetch_went_through_proxy());
}
