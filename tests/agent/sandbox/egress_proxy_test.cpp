#include "agent/sandbox/egress_proxy.h"

#include "base/files/fd.h"
#include "base/http/http_async.h"
#include "base/http/http_client.h"
#include "base/http/http_resolver.h"
#include "base/text/base64.h"
#include "support/eventually.h"
#include "support/scoped_env.h"

#include <arpa/inet.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace zephrin::agent::sandbox {
namespace {

    UniqueFd loopback_listener(uint16_t& port)
    {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        return fd;
    }

    UniqueFd connect_to(uint16_t port)
    {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval limit { 10, 0 };
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }

    void send_text(int fd, std::string const& text)
    {
        ASSERT_EQ(::send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    }

    // Reads until the text holds `until` (or the peer ends).
    std::string receive(int fd, std::string_view until)
    {
        std::string text;
        char buffer[4096];
        while (text.find(until) == std::string::npos) {
            auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    // The header that carries the listener's credential, from its address.
    std::string credential_header(ProxyListener const& proxy)
    {
        auto url = proxy.url();
        auto start = url.find("//") + 2;
        auto credential = url.substr(start, url.find('@') - start);
        return "Proxy-Authorization: Basic " + base64_encode(credential) + "\r\n";
    }

    class Proxy : public ::testing::Test {
    protected:
        std::shared_ptr<ProxyListener> open(bool allow)
        {
            auto listener = ProxyListener::open(
                runtime,
                [this, allow](std::string host, std::function<void(bool)> allowed) {
                    {
                        std::lock_guard lock(mutex);
                        asked.push_back(host);
                    }
                    allowed(allow);
                },
                false);
            EXPECT_TRUE(listener.has_value());
            return *listener;
        }

        http::NameLookUps look_ups()
        {
            std::promise<http::NameLookUps> counted;
            http::count_name_look_ups(
                runtime, runtime.make_sequence(), [&](http::NameLookUps counts) { counted.set_value(counts); });
            return counted.get_future().get();
        }

        Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 } };
        std::mutex mutex;
        std::vector<std::string> asked;
    };

    TEST_F(Proxy, ATunnelIsMadeOnlyAfterItsHostWasAllowedAndCarriesBothWays)
    {
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto proxy = open(true);
        auto client = connect_to(proxy->port());
        send_text(client.get(),
            "CONNECT 127.0.0.1:" + std::to_string(upstream_port) + " HTTP/1.1\r\nHost: x\r\n"
                + credential_header(*proxy) + "\r\n");
        EXPECT_TRUE(receive(client.get(), "\r\n\r\n").starts_with("HTTP/1.1 200"));
        UniqueFd served(::accept4(upstream.get(), nullptr, nullptr, SOCK_CLOEXEC));
        send_text(client.get(), "ping");
        EXPECT_EQ(receive(served.get(), "ping"), "ping");
        send_text(served.get(), "pong");
        EXPECT_EQ(receive(client.get(), "pong"), "pong");
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked, std::vector<std::string> { "127.0.0.1" });
    }

    TEST_F(Proxy, APlainRequestIsForwardedInOriginFormWithoutWhatSpokeToTheProxy)
    {
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto proxy = open(true);
        auto client = connect_to(proxy->port());
        send_text(client.get(),
            "GET http://LocalHost:" + std::to_string(upstream_port)
                + "/a/b?c=d HTTP/1.1\r\nHost: localhost\r\nProxy-Connection: keep-alive\r\n"
                  "Accept: */*\r\n"
                + credential_header(*proxy) + "\r\n");
        UniqueFd served(::accept4(upstream.get(), nullptr, nullptr, SOCK_CLOEXEC));
        auto head = receive(served.get(), "\r\n\r\n");
        EXPECT_TRUE(head.starts_with("GET /a/b?c=d HTTP/1.1\r\n")) << head;
        EXPECT_NE(head.find("Accept: */*\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Proxy-"), std::string::npos) << head;
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked, std::vector<std::string> { "localhost" });
    }

    TEST_F(Proxy, AHostTheUserRefusedGetsAnAnswerThatSaysSoAndNoConnection)
    {
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto proxy = open(false);
        auto const credential = credential_header(*proxy);
        for (std::string request :
            { "CONNECT 127.0.0.1:" + std::to_string(upstream_port) + " HTTP/1.1\r\n" + credential + "\r\n",
                "GET http://127.0.0.1:" + std::to_string(upstream_port) + "/ HTTP/1.1\r\n" + credential + "\r\n" }) {
            auto client = connect_to(proxy->port());
            send_text(client.get(), request);
            auto answer = receive(client.get(), "host.\n");
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
            EXPECT_NE(answer.find("the user did not allow this host"), std::string::npos) << answer;
        }
        // Nothing reached the upstream's queue.
        timeval none { 0, 100000 };
        ::setsockopt(upstream.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        EXPECT_LT(::accept4(upstream.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
    }

    TEST_F(Proxy, ARequestWhoseHostCannotBeReadOrWithoutTheCredentialIsRefusedUnasked)
    {
        auto proxy = open(true);
        auto const credential = credential_header(*proxy);
        for (std::string request : { "CONNECT bad\x01host:443 HTTP/1.1\r\n" + credential + "\r\n",
                 "GET https://a.example/ HTTP/1.1\r\n" + credential + "\r\n",
                 "CONNECT a.example:99999 HTTP/1.1\r\n" + credential + "\r\n", std::string("nonsense\r\n\r\n") }) {
            auto client = connect_to(proxy->port());
            send_text(client.get(), request);
            EXPECT_TRUE(receive(client.get(), "\n\n").starts_with("HTTP/1.1 400")) << request;
        }
        // Without the listener's own credential, or with another's, nothing is asked.
        for (std::string header : { std::string(), std::string("Proxy-Authorization: Basic c2FuZGJveDp4\r\n") }) {
            auto client = connect_to(proxy->port());
            send_text(client.get(), "CONNECT 127.0.0.1:1 HTTP/1.1\r\n" + header + "\r\n");
            EXPECT_TRUE(receive(client.get(), "\n\n").starts_with("HTTP/1.1 407")) << header;
        }
        std::lock_guard lock(mutex);
        EXPECT_TRUE(asked.empty());
    }

    // A name server on loopback that never reads its queries, and the runtime's
    // look-ups pointed at it for as long as it lives.
    class SilentNameServer {
    public:
        SilentNameServer()
            : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
            http::set_name_servers("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
        }
        ~SilentNameServer() { http::set_name_servers(std::nullopt); }

    private:
        UniqueFd m_fd;
    };

    // A name /etc/hosts gives 127.0.0.1 that is no loopback name of its own (the
    // machine's name, in most containers).
    std::optional<std::string> hosts_file_name_of_127_0_0_1()
    {
        std::ifstream hosts("/etc/hosts");
        std::string line;
        while (std::getline(hosts, line)) {
            std::istringstream words(line.substr(0, line.find('#')));
            std::string address;
            std::string name;
            if (!(words >> address) || address != "127.0.0.1")
                continue;
            while (words >> name) {
                if (!is_loopback_host(name))
                    return name;
            }
        }
        return std::nullopt;
    }

    TEST_F(Proxy, ASilentNameServerHoldsNoOtherHostBehindItAndAnEndedCommandFreesItsLookUps)
    {
        SilentNameServer silent;
        // Long enough that the silent look-ups are still waiting when the others are done.
        test_support::ScopedEnv options("RES_OPTIONS", "timeout:30 attempts:5");
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        timeval limit { 10, 0 };
        ::setsockopt(upstream.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        auto proxy = open(true);
        auto const credential = credential_header(*proxy);
        size_t const quiet_hosts = http::detail::NameResolver::MAX_LOOKUPS + 3;
        std::vector<UniqueFd> quiet;
        for (size_t at = 0; at < quiet_hosts; ++at) {
            quiet.push_back(connect_to(proxy->port()));
            send_text(quiet.back().get(),
                "CONNECT quiet" + std::to_string(at) + ".test:443 HTTP/1.1\r\n" + credential + "\r\n");
        }
        http::NameLookUps const held { http::detail::NameResolver::MAX_LOOKUPS, 3 };
        ASSERT_TRUE(test_support::eventually([&] { return look_ups() == held; }));

        // A name of the hosts file, a loopback name and an address each reach their host
        // while every name server's turn is taken.
        std::vector<std::string> near { "localhost", "127.0.0.1" };
        if (auto listed = hosts_file_name_of_127_0_0_1())
            near.push_back(*listed);
        else
            std::cout << "/etc/hosts names no host of 127.0.0.1 but localhost: its row is left out\n";
        for (auto const& host : near) {
            auto client = connect_to(proxy->port());
            send_text(client.get(),
                "CONNECT " + host + ":" + std::to_string(upstream_port) + " HTTP/1.1\r\n" + credential + "\r\n");
            EXPECT_TRUE(receive(client.get(), "\r\n\r\n").starts_with("HTTP/1.1 200")) << host;
            UniqueFd served(::accept4(upstream.get(), nullptr, nullptr, SOCK_CLOEXEC));
            send_text(client.get(), "ping");
            EXPECT_EQ(receive(served.get(), "ping"), "ping") << host;
        }
        EXPECT_EQ(look_ups(), held);

        // A client that hangs up gives its turn to the next in the queue.
        quiet.front().reset();
        ASSERT_TRUE(test_support::eventually([&] {
            return look_ups() == http::NameLookUps { http::detail::NameResolver::MAX_LOOKUPS, 2 };
        }));

        // The command's end ends every look-up its connections wait on, and them.
        proxy.reset();
        EXPECT_TRUE(test_support::eventually([&] { return look_ups() == http::NameLookUps {}; }));
        for (size_t at = 1; at < quiet.size(); ++at)
            EXPECT_EQ(receive(quiet[at].get(), "\n\n"), "");
    }

} // namespace
} // namespace zephrin::agent::sandbox
