/*
 * Drives the signalling calls against a Python server on the loopback interface: fetching the peer
 * list, discovering the public endpoint over STUN, registering, and connecting to a listed peer.
 * The server reports each request it sees as an event line, so a test checks both what a call
 * returned and what went over the wire. The fixture wraps the asynchronous calls into blocking
 * ones. The tests that connect also run a second Python process as the far end of the tunnel.
 * Starting a service gives new ports, so configure has to follow start_service.
 */
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/files/fd.h"
#include "base/process/process.h"
#include "core/tunnel/fixture_process.h"
#include "core/tunnel/signalling.h"
#include "core/tunnel/tunnel_commands.h"
#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_manager.h"
#include "support/environment_churn.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace zephrin;
using namespace zephrin::tunnel;
using test_support::FixtureProcess;

namespace {

// Members are destroyed in reverse order: the service first, then the manager, and the clock and
// runtime that its tunnel uses last.
class SignallingTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The tunnel runs on the runtime, so it is stopped while the runtime can still carry out
        // its work.
        manager.stop();
        m_runtime.shutdown();
    }

    void start_service(std::vector<std::string> arguments = {})
    {
        // The new process is started before the assignment drops the old one, so a test can call
        // this repeatedly. Addresses taken from the earlier service are stale afterwards.
        service = FixtureProcess::start("signalling_server.py", std::move(arguments));
        ASSERT_TRUE(service) << "tests/fixtures/signalling_server.py did not start";
    }
    std::string base_url() const
    {
        return fmt::format("http://127.0.0.1:{}", service->hello()["http_port"].get<int>());
    }
    StunServer stun() const
    {
        // The short wait keeps the tests quick in which no usable answer ever comes.
        return StunServer { "127.0.0.1", static_cast<uint16_t>(service->hello()["stun_port"].get<int>()),
            std::chrono::milliseconds(500) };
    }

    // Sets no peer, which is all that listing and registering need; connecting fills in the peer
    // itself.
    void configure(std::string base_url, std::string organization = "org-1")
    {
        records::TunnelConfig config;
        config.private_key = "cHXzzvB5OL9kOCawiQI2vQ5uz1LgzNNcsFBqm07agFF=";
        config.public_key = "cHVibGljLWtleS10ZXh0LWZvci10ZXN0cy1vbmx5ISE=";
        config.auth_server_url = std::move(base_url);
        config.organization_id = std::move(organization);
        config.auth_token = "tok-123";
        manager.configure(config);
    }

    // Consumes the lines up to the request, so an earlier event such as "stun" has to be taken
    // first if a test wants it.
    std::optional<Json> request() { return service->next_event("request"); }

    // The calls wait on the runtime; a test waits for their completions.
    template<typename T, typename Start> T completion_of(Start start)
    {
        // The completion is passed on by copy and a promise can only be moved, hence the shared
        // pointer. The completion must run exactly once: the get below blocks until it does, and
        // setting the value twice would throw.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        start(m_runtime.make_sequence(), [promise](T value) { promise->set_value(std::move(value)); });
        return future.get();
    }
    ErrorOr<std::vector<records::PeerInfo>> fetch_peer_list(TunnelManager& manager)
    {
        return completion_of<ErrorOr<std::vector<records::PeerInfo>>>(
            [&](Sequence on, auto done) { tunnel::fetch_peer_list(manager, m_runtime, on, done); });
    }
    ErrorOr<void> register_peer(TunnelManager& manager, std::string peer_id, StunServer server)
    {
        return completion_of<ErrorOr<void>>([&](Sequence on, auto done) {
            tunnel::register_peer(manager, std::move(peer_id), std::move(server), m_runtime, on, done);
        });
    }
    std::optional<std::string> discover_public_endpoint(StunServer server)
    {
        return completion_of<std::optional<std::string>>(
            [&](Sequence on, auto done) { tunnel::discover_public_endpoint(m_runtime, std::move(server), on, done); });
    }
    ErrorOr<OrderedJson> connect_to_peer(
        TunnelManager& manager, TunnelEnvironment const& environment, ConnectRequest const& request)
    {
        // The fixture owns the manager and outlives every call.
        std::shared_ptr<TunnelManager> held(&manager, [](TunnelManager*) {});
        return completion_of<ErrorOr<OrderedJson>>(
            [&](Sequence on, auto done) { tunnel::connect_to_peer(held, environment, request, on, done); });
    }

    Runtime m_runtime { RuntimeOptions { 2, 2, 2 } };
    ManualClock clock;
    TunnelManager manager;
    std::unique_ptr<FixtureProcess> service;
};

} // namespace

TEST_F(SignallingTest, nothing_is_asked_before_a_configuration_is_stored)
{
    start_service();
    EXPECT_EQ(fetch_peer_list(manager).error().message, "Not configured");
    EXPECT_EQ(register_peer(manager, "me", stun()).error().message, "Not configured");
    // Matches an event of whatever name, so it covers the STUN request as well as HTTP:
    // registration must refuse before it starts a discovery.
    EXPECT_FALSE(
        service->next([](Json const& line) { return line.contains("event"); }, std::chrono::milliseconds(300)));
}

TEST_F(SignallingTest, the_peer_list_request_carries_the_path_the_escaped_organisation_and_the_bearer_token)
{
    // The reply uses the camel-case spelling, leaves out the optional fields and adds an unknown
    // one. All of this must be accepted, and the missing endpoint and label come out as null
    // below.
    start_service({ "--peers-body", R"({"peers":[{"peerId":"a","publicKey":"k","isOnline":true}],"more":1})" });
    configure(base_url() + "/", "org 1&x=y");
    auto peers = MUST(fetch_peer_list(manager));
    auto seen = request();
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["method"], "GET");
    // The base URL's own slash is kept, which gives the double slash. In the query the space
    // becomes %20, the ampersand %26 and the equals sign %3D, so the organisation cannot add a
    // parameter of its own.
    EXPECT_EQ((*seen)["path"], "//api/signaling/peers?organizationId=org%201%26x%3Dy");
    EXPECT_EQ((*seen)["authorization"], "Bearer tok-123");
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(
        json::write_text(peers), R"([{"peer_id":"a","public_key":"k","endpoint":null,"is_online":true,"label":null}])");
}

TEST_F(SignallingTest, peer_list_replies_are_read_strictly)
{
    struct Case {
        std::string status;
        std::string body;
        std::string error; // empty: succeeds
    };
    // The second case gives the reply and its peers as arrays, with fields by position: id, key,
    // endpoint, online, label. In the third, peer_id and peerId name the same field, so having
    // both is a duplicate even with equal values. A 204 counts as success and fails only because
    // its body is empty, and 599 has no standard reason phrase to show.
    Case const cases[] = {
        { "200", R"({"peers":[]})", "" },
        { "200", R"([[["p","k","1.2.3.4:5",false,null],["p","k",null,true,"L"]]])", "" },
        { "200", R"({"peers":[{"peer_id":"a","peerId":"a","public_key":"k","is_online":true}]})",
            "Parse failed: error decoding response body: duplicate field" },
        { "200", R"({"peers":[{"peer_id":"a","public_key":"k"}]})",
            "Parse failed: error decoding response body: missing field" },
        { "200", R"({"peers":[{"peer_id":"a","public_key":"k","is_online":"yes"}]})",
            "Parse failed: error decoding response body: invalid type" },
        { "200", "{}", "Parse failed: " },
        { "200", R"({"peers":[]} x)", "Parse failed: " },
        { "204", "", "Parse failed: " },
        { "401", "denied", "Server returned 401 Unauthorized" },
        { "599", "", "Server returned 599 <unknown status code>" },
    };
    for (auto const& [status, body, error] : cases) {
        SCOPED_TRACE(status + " " + body);
        start_service({ "--peers-status", status, "--peers-body", body });
        configure(base_url());
        auto peers = fetch_peer_list(manager);
        if (error.empty()) {
            EXPECT_TRUE(peers) << peers.error().message;
        } else {
            ASSERT_FALSE(peers);
            EXPECT_TRUE(peers.error().message.starts_with(error)) << peers.error().message;
            // The bearer token must not leak into a message that may be shown or logged.
            EXPECT_EQ(peers.error().message.find("tok-123"), std::string::npos);
        }
    }
    // Without a reply the message has a prefix of its own, distinct from a bad status and from a
    // body that does not parse.
    configure("http://127.0.0.1:9");
    EXPECT_TRUE(fetch_peer_list(manager).error().message.starts_with("Request failed: "));
}

TEST_F(SignallingTest, registration_sends_the_stun_request_and_the_body_with_the_discovered_endpoint)
{
    start_service();
    configure(base_url());
    MUST(register_peer(manager, "desk-1", stun()));
    // Taken before the HTTP request, because discovery comes first and next_event discards the
    // lines it passes over.
    auto binding = service->next_event("stun");
    ASSERT_TRUE(binding);
    std::string request_hex = (*binding)["hex"];
    // Forty hex digits are the 20 bytes of a bare STUN header: type 0001 for a binding request,
    // length 0000, the magic cookie 2112a442 and a 12-byte transaction id.
    EXPECT_EQ(request_hex.size(), 40u);
    EXPECT_TRUE(request_hex.starts_with("000100002112a442"));
    auto seen = request();
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["method"], "POST");
    EXPECT_EQ((*seen)["path"], "/api/signaling/register");
    EXPECT_EQ((*seen)["authorization"], "Bearer tok-123");
    EXPECT_EQ((*seen)["content_type"], "application/json");
    // The body is compared as text, so the order of the keys counts too. The endpoint must equal
    // the address that the service reported with the STUN event.
    EXPECT_EQ((*seen)["body"],
        fmt::format(R"({{"endpoint":"{}","organizationId":"org-1","peerId":"desk-1",)"
                    R"("publicKey":"cHVibGljLWtleS10ZXh0LWZvci10ZXN0cy1vbmx5ISE="}})",
            std::string((*binding)["from"])));

    // A second call makes a new transaction.
    MUST(register_peer(manager, "desk-1", stun()));
    auto again = service->next_event("stun");
    ASSERT_TRUE(again);
    // Skipping 16 hex digits, the fixed 8 bytes, leaves the transaction id, which has to differ
    // between calls.
    EXPECT_NE(std::string((*again)["hex"]).substr(16), request_hex.substr(16));
}

TEST_F(SignallingTest, a_discovery_that_finds_nothing_registers_an_empty_endpoint)
{
    // No answer, an answer without an address and an answer to a different transaction must all
    // end the same way: the registration still succeeds, with an empty endpoint.
    for (std::string mode : { "silent", "header-only", "other-id" }) {
        SCOPED_TRACE(mode);
        start_service({ "--stun", mode });
        configure(base_url());
        MUST(register_peer(manager, "p", stun()));
        auto seen = request();
        ASSERT_TRUE(seen);
        EXPECT_TRUE(std::string((*seen)["body"]).starts_with(R"({"endpoint":"","organizationId")"));
    }
    start_service({ "--stun", "ipv6-first" });
    EXPECT_TRUE(discover_public_endpoint(stun()).has_value());
    // A loopback port that takes the request and never answers: the test asks no
    // resolver and sends nothing off the machine.
    UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_FALSE(
        discover_public_endpoint(StunServer { "127.0.0.1", ntohs(address.sin_port), std::chrono::milliseconds(300) }));
}

TEST_F(SignallingTest, a_refused_registration_answers_with_the_server_body)
{
    start_service({ "--register-status", "409", "--register-body", "peer exists" });
    configure(base_url());
    EXPECT_EQ(register_peer(manager, "p", stun()).error().message, "Registration failed: peer exists");
    // With an empty body the message is the bare prefix, without the status code.
    start_service({ "--register-status", "500" });
    configure(base_url());
    EXPECT_EQ(register_peer(manager, "p", stun()).error().message, "Registration failed: ");
}

TEST_F(SignallingTest, connecting_finds_the_peer_stores_it_and_starts_the_tunnel)
{
    auto peer = FixtureProcess::start("tunnel_peer.py");
    ASSERT_TRUE(peer);
    std::string endpoint = fmt::format("127.0.0.1:{}", peer->hello()["port"].get<int>());
    std::string public_key = peer->hello()["public_key"];
    // Each entry prepares one outcome: a null endpoint, a usable peer, a peer listed twice and an
    // empty endpoint. The doubled braces are literal ones for fmt.
    std::string listed = fmt::format(R"({{"peers":[)"
                                     R"({{"peer_id":"Alpha","public_key":"{0}","endpoint":null,"is_online":true}},)"
                                     R"({{"peer_id":"beta","public_key":"{0}","endpoint":"{1}","is_online":true}},)"
                                     R"({{"peer_id":"gamma","public_key":"{0}","endpoint":"{1}","is_online":false}},)"
                                     R"({{"peer_id":"gamma","public_key":"{0}","endpoint":"{1}","is_online":true}},)"
                                     R"({{"peer_id":"delta","public_key":"{0}","endpoint":"","is_online":true}}]}})",
        public_key, endpoint);
    start_service({ "--peers-body", listed });
    TunnelEnvironment environment { m_runtime, clock, std::chrono::seconds(5) };
    auto request_for = [&](std::string target) {
        // The final 0 asks for a free local port, so the test does not depend on a particular one.
        return ConnectRequest { base_url(), "tok-123", "org-1", std::move(target), 0 };
    };

    struct Case {
        std::string target;
        std::string error;
    };
    // "alpha" against "Alpha" shows that ids are matched with their case. gamma is listed offline
    // first and online second, and the first entry decides. A null endpoint counts as absent,
    // whereas an empty one is handed to the address parser and fails there.
    Case const failures[] = {
        { "alpha", "Peer alpha not found" },
        { "Alpha", "Il peer non ha un endpoint disponibile" },
        { "gamma", "Il peer non è online" },
        { "delta", "Invalid peer endpoint: invalid socket address syntax" },
    };
    configure("http://previous.example");
    auto previous = manager.config_snapshot();
    for (auto const& [target, error] : failures) {
        SCOPED_TRACE(target);
        auto connected = connect_to_peer(manager, environment, request_for(target));
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().message, error);
        // The working configuration from before the call is still there.
        EXPECT_EQ(manager.config_snapshot(), previous);
    }

    auto first = MUST(connect_to_peer(manager, environment, request_for("beta")));
    EXPECT_EQ(first["peerEndpoint"], endpoint);
    EXPECT_TRUE(std::string(first["proxyAddress"]).starts_with("127.0.0.1:"));
    auto hello = peer->next_event("hello");
    ASSERT_TRUE(hello);
    // The key that the far end received in the handshake, the one returned to the caller and the
    // one stored below must be the same.
    EXPECT_EQ((*hello)["public_key"], first["publicKey"]);
    auto status = manager.status();
    EXPECT_TRUE(status.is_running);
    EXPECT_EQ(status.peer_endpoint, endpoint);
    EXPECT_EQ(status.local_proxy_addr, std::string(first["proxyAddress"]));
    auto stored = manager.config_snapshot();
    ASSERT_TRUE(stored);
    // A successful connect does replace the configuration: the peer's key comes from the list, and
    // the tunnel's own key is the one just reported.
    EXPECT_EQ(stored->peer_public_key, public_key);
    EXPECT_EQ(stored->public_key, first["publicKey"]);

    // Connecting again while the first tunnel is still up succeeds and uses a fresh key pair.
    auto second = MUST(connect_to_peer(manager, environment, request_for("beta")));
    EXPECT_NE(second["publicKey"], first["publicKey"]);
}

TEST_F(SignallingTest, connecting_without_a_port_listens_on_13001)
{
    auto peer = FixtureProcess::start("tunnel_peer.py");
    ASSERT_TRUE(peer);
    start_service({ "--peers-body",
        fmt::format(R"({{"peers":[{{"peer_id":"p","public_key":"{}","endpoint":"127.0.0.1:{}","is_online":true}}]}})",
            std::string(peer->hello()["public_key"]), peer->hello()["port"].get<int>()) });
    TunnelEnvironment environment { m_runtime, clock, std::chrono::seconds(5) };
    // The missing port is the point of the test, unlike the 0 used above, which means a free port.
    auto connected = connect_to_peer(manager, environment, ConnectRequest { base_url(), "t", "o", "p", std::nullopt });
    // Only a failure to bind this port skips the test; other errors still fail at the assertion
    // below.
    if (!connected && connected.error().message.starts_with("Failed to bind proxy on port 13001"))
        GTEST_SKIP() << "port 13001 is taken on this machine";
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ((*connected)["proxyAddress"], "127.0.0.1:13001");
}

// The proxy commands set and remove variables while a registration reads the STUN
// server's override on a worker; setenv may move the table a bare getenv walks.
TEST(StunServer, the_override_is_read_safely_while_another_thread_changes_variables)
{
    ::setenv("ZEPHRIN_TUNNEL_STUN_SERVER", "127.0.0.1:3478", 1);
    // The override is set once before and removed only after the run, so a read that gives another
    // host or port counts as wrong.
    int const wrong = test_support::wrong_reads_while_variables_change("ZEPHRIN_STUN_TEST_", [] {
        auto server = stun_server();
        return server.host == "127.0.0.1" && server.port == 3478;
    });
    ::unsetenv("ZEPHRIN_TUNNEL_STUN_SERVER");
    EXPECT_EQ(wrong, 0);
}
