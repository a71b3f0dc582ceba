#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/json/json_record.h"
#include "base/log.h"
#include "base/text/base64.h"
#include "core/tunnel/fixture_process.h"
#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_manager.h"
#include "core/tunnel/warning_flood.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace zephrin;
using namespace zephrin::tunnel;
using test_support::FixtureProcess;

namespace {

// A local program of the proxy: a blocking TCP client whose reads give up after 5 s.
class LocalClient {
public:
    explicit LocalClient(std::string const& address)
    {
        auto colon = address.rfind(':');
        sockaddr_in target {};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
        inet_pton(AF_INET, address.substr(0, colon).c_str(), &target.sin_addr);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval wait { 5, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    ~LocalClient() { ::close(m_fd); }

    bool connected() const { return m_connected; }
    void write(std::string_view data)
    {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    void close_sending() { ::shutdown(m_fd, SHUT_WR); }
    // Up to `size` bytes; fewer when the stream ends or nothing comes for 5 s.
    std::string read(size_t size)
    {
        std::string out;
        char buffer[65536];
        while (out.size() < size) {
            ssize_t n = ::recv(m_fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // Whether the stream ended (read gives 0) rather than timing out or delivering.
    bool ended()
    {
        char byte;
        return ::recv(m_fd, &byte, 1, 0) == 0;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

std::string to_base64(std::string_view data) { return base64_encode(data); }

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    size_t count(std::string_view prefix)
    {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](auto const& line) { return line.starts_with(prefix); }));
    }
    bool has(std::string_view line)
    {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

class TunnelSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_captured = std::make_shared<Captured>();
        log::set_forwarder([captured = m_captured](log::Level, std::string_view, std::string_view message) {
            std::lock_guard lock(captured->mutex);
            captured->lines.emplace_back(message);
        });
    }
    void TearDown() override
    {
        manager.stop();
        m_runtime.shutdown();
        log::set_forwarder({});
    }

    // The far end, and a configuration that points at it with this side's own keys.
    void start_peer(std::vector<std::string> arguments = {})
    {
        peer = FixtureProcess::start("tunnel_peer.py", std::move(arguments));
        ASSERT_TRUE(peer) << "tests/fixtures/tunnel_peer.py needs /usr/bin/python3 with python3-cryptography";
        manager.configure(config_for(peer->hello()["port"].get<int>(), peer->hello()["public_key"]));
    }

    records::TunnelConfig config_for(int port, std::string peer_public_key)
    {
        records::TunnelConfig config;
        config.local_proxy_port = 0;
        config.private_key = OWN_PRIVATE;
        config.public_key = own_public();
        config.peer_public_key = std::move(peer_public_key);
        config.peer_endpoint = fmt::format("127.0.0.1:{}", port);
        config.auth_server_url = "http://127.0.0.1:9";
        config.organization_id = "org-1";
        config.auth_token = "secret-token";
        return config;
    }

    static std::string own_public()
    {
        std::array<uint8_t, 32> nine {};
        nine[0] = 9;
        auto image = MUST(x25519(MUST(decode_key32(OWN_PRIVATE, "k")), SecretKey(nine)));
        return to_base64(std::string_view(reinterpret_cast<char const*>(image.bytes().data()), 32));
    }

    // The start waits for the peer on the runtime; a test waits for its completion.
    ErrorOr<std::string> start()
    {
        auto promise = std::make_shared<std::promise<ErrorOr<std::string>>>();
        auto future = promise->get_future();
        manager.start(environment, m_runtime.make_sequence(),
            [promise](ErrorOr<std::string> address) { promise->set_value(std::move(address)); });
        return future.get();
    }

    std::optional<Json> next_datagram() { return peer->next_event("datagram"); }

    void peer_sends(std::string const& data, bool flip = false)
    {
        peer->send({ { "cmd", "send" }, { "data", to_base64(data) }, { "flip", flip } });
        ASSERT_TRUE(peer->next_event("sent"));
    }

    static constexpr char const* OWN_PRIVATE = "d2hhdCBhIHRlc3Qga2V5IGxvb2tzIGxpa2UgLi4uISE=";

    Runtime m_runtime { RuntimeOptions { 2, 2, 2 } };
    ManualClock clock;
    TunnelManager manager;
    TunnelEnvironment environment { m_runtime, clock, std::chrono::seconds(5) };
    std::unique_ptr<FixtureProcess> peer;
    std::shared_ptr<Captured> m_captured;
};

} // namespace

// Counters change on the run's strand just after the bytes moved.
template<typename Predicate> static bool eventually(Predicate predicate)
{
    for (int attempt = 0; attempt < 250; ++attempt) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

static bool refuses_connections(std::string const& address)
{
    // The listener closes on its run's strand soon after the signal.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!LocalClient(address).connected())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(TunnelSessionTest, the_status_before_any_start_is_idle_with_every_text_null)
{
    EXPECT_EQ(json::write_text(manager.status()),
        R"({"is_running":false,"local_proxy_addr":null,"peer_endpoint":null,"connected_since":null,)"
        R"("bytes_sent":0,"bytes_received":0,"last_handshake":null})");
    manager.stop();
    manager.stop();
    EXPECT_FALSE(manager.status().is_running);
}

TEST_F(TunnelSessionTest, unusable_configurations_fail_the_start_with_their_texts)
{
    EXPECT_EQ(start().error().message, "Tunnel not configured");
    struct Case {
        std::function<void(records::TunnelConfig&)> change;
        std::string error;
        ErrorKind kind;
    };
    Case const cases[] = {
        { [](auto& c) { c.peer_public_key.reset(); }, "No peer public key set", ErrorKind::Failed },
        { [](auto& c) { c.peer_endpoint.reset(); }, "No peer endpoint set", ErrorKind::Failed },
        { [](auto& c) { c.private_key = "abc!" + c.private_key.substr(4); },
            "Invalid private key: Invalid symbol 33, offset 3.", ErrorKind::InvalidInput },
        { [](auto& c) { c.peer_public_key = ""; }, "peer public key must be 32 bytes", ErrorKind::InvalidInput },
        { [](auto& c) { c.peer_endpoint = "peer.example:4000"; },
            "Invalid peer endpoint: invalid socket address syntax", ErrorKind::InvalidInput },
        { [](auto& c) { c.peer_endpoint = "[::1]:4000"; }, "Failed to connect to peer: ", ErrorKind::Failed },
        { [](auto& c) { c.public_key = "-" + c.public_key.substr(1); },
            "Invalid public key: Invalid symbol 45, offset 0.", ErrorKind::InvalidInput },
    };
    for (auto const& [change, error, kind] : cases) {
        SCOPED_TRACE(error);
        auto config = config_for(9, own_public());
        change(config);
        manager.configure(config);
        auto started = start();
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().message.starts_with(error)) << started.error().message;
        EXPECT_EQ(started.error().kind, kind);
    }
    EXPECT_FALSE(manager.status().is_running);
}

TEST_F(TunnelSessionTest, a_silent_or_short_reply_fails_the_key_exchange)
{
    environment.key_exchange_timeout = std::chrono::milliseconds(300);
    start_peer({ "--hello-reply", "none" });
    EXPECT_EQ(start().error().message, "Key exchange timeout — server not responding");
    auto hello = peer->next_event("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["public_key"], own_public());

    start_peer({ "--hello-reply", "short" });
    EXPECT_EQ(start().error().message, "Invalid key exchange response from server");
    EXPECT_EQ(json::write_text(manager.status()).find("true"), std::string::npos);
}

TEST_F(TunnelSessionTest, a_start_marks_the_tunnel_running_and_a_stop_keeps_the_totals)
{
    start_peer({ "--report-data" });
    auto address = MUST(start());
    EXPECT_TRUE(address.starts_with("127.0.0.1:"));
    auto status = manager.status();
    EXPECT_TRUE(status.is_running);
    EXPECT_EQ(status.local_proxy_addr, address);
    EXPECT_EQ(status.peer_endpoint, fmt::format("127.0.0.1:{}", peer->hello()["port"].get<int>()));
    ASSERT_TRUE(status.connected_since && status.last_handshake);
    EXPECT_TRUE(status.connected_since->ends_with("+00:00"));
    EXPECT_LE(*status.connected_since, *status.last_handshake);
    {
        LocalClient client(address);
        ASSERT_TRUE(client.connected());
        client.write("abc");
        auto datagram = next_datagram();
        ASSERT_TRUE(datagram);
        EXPECT_EQ((*datagram)["size"], 35);
        // The length, the run's own prefix (never the zero bytes), counter 0.
        std::string head = (*datagram)["head"];
        EXPECT_EQ(head.substr(0, 8), "0000001f");
        EXPECT_NE(head.substr(8, 8), "00000000");
        EXPECT_EQ(head.substr(16), "0000000000000000");
        EXPECT_EQ((*datagram)["data"], to_base64("abc"));
    }
    // A later connection goes on with the run's counter.
    {
        LocalClient client(address);
        client.write("de");
        auto datagram = next_datagram();
        ASSERT_TRUE(datagram);
        EXPECT_EQ((*datagram)["counter"], 1);
        EXPECT_EQ((*datagram)["data"], to_base64("de"));
    }
    EXPECT_TRUE(eventually([&] { return manager.status().bytes_sent == 5; }));

    manager.stop();
    status = manager.status();
    EXPECT_FALSE(status.is_running);
    EXPECT_FALSE(status.local_proxy_addr || status.connected_since);
    EXPECT_TRUE(status.peer_endpoint && status.last_handshake);
    EXPECT_EQ(status.bytes_sent, 5u);
    EXPECT_TRUE(refuses_connections(address));
}

TEST_F(TunnelSessionTest, datagrams_from_the_peer_reach_the_client_once_and_only_when_they_authenticate)
{
    start_peer();
    auto address = MUST(start());
    LocalClient client(address);
    client.write("hi");
    ASSERT_TRUE(next_datagram());

    peer->send({ { "cmd", "send" }, { "data", to_base64("first") } });
    auto first = peer->next_event("sent");
    ASSERT_TRUE(first);
    EXPECT_EQ(client.read(5), "first");

    // Replayed, flipped, keepalive, too short, length 12, cut: none reaches the client.
    peer->send({ { "cmd", "raw" }, { "hex", (*first)["hex"] } });
    peer_sends("forged", true);
    peer->send({ { "cmd", "raw" }, { "hex", "00" } });
    peer->send({ { "cmd", "raw" }, { "hex", std::string(64, 'a') } });
    peer->send({ { "cmd", "raw" }, { "hex", "0000000c" + std::string(60, 'a') } });
    peer->send({ { "cmd", "raw" }, { "hex", "000000ff" + std::string(60, 'a') } });
    // The next valid one is delivered, extra bytes after it ignored.
    peer->send({ { "cmd", "send" }, { "data", to_base64("second") } });
    auto second = peer->next_event("sent");
    ASSERT_TRUE(second);
    peer->send({ { "cmd", "raw" }, { "hex", std::string((*second)["hex"]).substr(0, 8) + "ffffffffffffffff" } });
    EXPECT_EQ(client.read(6), "second");
    EXPECT_EQ(m_captured->count("[tunnel] Decrypt error (corrupted/replayed packet): "), 1u);
    EXPECT_TRUE(eventually([&] { return manager.status().bytes_received == 11; }));
}

TEST_F(TunnelSessionTest, the_keepalive_goes_out_every_25_seconds_of_the_clock)
{
    start_peer();
    MUST(start());
    clock.advance(std::chrono::seconds(24));
    EXPECT_FALSE(peer->next_event("keepalive", std::chrono::milliseconds(200)));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(peer->next_event("keepalive"));
    clock.advance(std::chrono::seconds(24));
    EXPECT_FALSE(peer->next_event("keepalive", std::chrono::milliseconds(200)));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(peer->next_event("keepalive"));
    manager.stop();
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(TunnelSessionTest, a_megabyte_crosses_the_tunnel_byte_exact_in_both_directions)
{
    start_peer({ "--echo" });
    auto address = MUST(start());
    LocalClient client(address);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
    // UDP has no flow control: the client waits for each 64 KiB to come back before
    // it sends the next, so a slow far end loses nothing. A read of the whole 64 KiB
    // is more than one datagram carries and goes out as two.
    std::string echoed;
    for (size_t offset = 0; offset < data.size(); offset += 65536) {
        client.write(std::string_view(data).substr(offset, 65536));
        auto back = client.read(65536);
        ASSERT_EQ(back.size(), 65536u) << "at " << offset;
        echoed += back;
    }
    ASSERT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data);
    EXPECT_EQ(manager.status().bytes_sent, data.size());
    EXPECT_TRUE(eventually([&] { return manager.status().bytes_received == data.size(); }));
}

TEST_F(TunnelSessionTest, a_far_end_that_sends_and_receives_coalesced_runs_interoperates_either_way)
{
    // The far end echoes every payload as datagrams of 1,400 plaintext bytes, sent as
    // runs of one size with a shorter last one through segmentation offload, and asks
    // for what it receives coalesced. This side takes the runs coalesced and splits
    // them, or, forced to do without, has the kernel hand each datagram alone.
    for (bool coalesced : { true, false }) {
        SCOPED_TRACE(coalesced ? "coalesced receives" : "one datagram a receive");
        environment.coalesced_receives = coalesced;
        start_peer({ "--echo", "--gso", "1400", "--gro", "--prefix", "random" });
        auto const received_before = manager.status().bytes_received;
        auto address = MUST(start());
        LocalClient client(address);
        std::string data(1 << 20, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>((i * 7919 + i / 4096 + (coalesced ? 1 : 0)) & 0xFF);
        // 64 KiB a step leaves as two datagrams and comes back as 47 in three sends.
        std::string echoed;
        for (size_t offset = 0; offset < data.size(); offset += 65536) {
            client.write(std::string_view(data).substr(offset, 65536));
            auto back = client.read(65536);
            ASSERT_EQ(back.size(), 65536u) << "at " << offset;
            echoed += back;
        }
        EXPECT_TRUE(echoed == data);
        EXPECT_TRUE(eventually([&] { return manager.status().bytes_received == received_before + data.size(); }));
        manager.stop();
    }
}

TEST_F(TunnelSessionTest, a_burst_of_the_peers_datagrams_is_delivered_in_order_around_the_bad_ones)
{
    start_peer();
    auto address = MUST(start());
    LocalClient client(address);
    ASSERT_TRUE(client.connected());
    // More datagrams than one receive takes in, sent back to back, with the bad ones
    // in the middle of a batch: each is dropped alone and the rest of its batch goes on.
    Json items = Json::array();
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        auto data = fmt::format("datagram {:02} ", i);
        if (i == 5) {
            items.push_back({ { "data", to_base64(data) }, { "flip", true } });
            continue;
        }
        items.push_back({ { "data", to_base64(data) } });
        expected += data;
        if (i == 12)
            items.push_back({ { "again", 3 } }); // a replay within the burst
        if (i == 20)
            items.push_back({ { "hex", "00" } }); // a keepalive
        if (i == 25)
            items.push_back({ { "hex", "0000000c" + std::string(60, 'a') } }); // too short to hold a tag
    }
    peer->send({ { "cmd", "burst" }, { "items", items } });
    ASSERT_TRUE(peer->next_event("burst"));
    EXPECT_EQ(client.read(expected.size() + 1), expected);
    EXPECT_EQ(m_captured->count("[tunnel] Decrypt error (corrupted/replayed packet): "), 1u);
    EXPECT_TRUE(eventually([&] { return manager.status().bytes_received == expected.size(); }));
}

TEST_F(TunnelSessionTest, a_flood_of_forged_datagrams_logs_its_first_warnings_then_a_count_a_second)
{
    start_peer();
    auto address = MUST(start());
    LocalClient client(address);
    ASSERT_TRUE(client.connected());
    // Forged datagrams, then a valid one, which reaches the client once every forged
    // one before it was dropped.
    auto flood = [&](int forged, std::string const& after) {
        Json items = Json::array();
        for (int i = 0; i < forged; ++i)
            items.push_back({ { "data", to_base64("forged") }, { "flip", true } });
        items.push_back({ { "data", to_base64(after) } });
        peer->send({ { "cmd", "burst" }, { "items", items } });
        ASSERT_TRUE(peer->next_event("burst"));
        EXPECT_EQ(client.read(after.size()), after);
    };
    auto warnings = [&] { return m_captured->count("[tunnel] Decrypt error (corrupted/replayed packet): "); };
    auto summary = [](int count) {
        return fmt::format("[tunnel] {} more decrypt errors (corrupted/replayed packets) since the last line", count);
    };

    flood(500, "first flood over");
    EXPECT_EQ(warnings(), WarningFlood::FIRST_LINES);
    EXPECT_FALSE(m_captured->has(summary(500 - WarningFlood::FIRST_LINES)));
    clock.advance(WarningFlood::SUMMARY_AFTER);
    EXPECT_TRUE(eventually([&] { return m_captured->has(summary(500 - WarningFlood::FIRST_LINES)); }));

    // The flood goes on: counted from the summary on, with no line of its own.
    flood(5, "still flooding");
    clock.advance(WarningFlood::SUMMARY_AFTER);
    EXPECT_TRUE(eventually([&] { return m_captured->has(summary(5)); }));
    EXPECT_EQ(warnings(), WarningFlood::FIRST_LINES);

    // After a quiet spell a new flood has its first lines again.
    clock.advance(WarningFlood::QUIET);
    flood(3, "a new flood");
    EXPECT_EQ(warnings(), WarningFlood::FIRST_LINES + 3);
}

TEST_F(TunnelSessionTest, one_large_write_goes_out_as_full_datagrams_with_consecutive_counters)
{
    start_peer({ "--report-data" });
    auto address = MUST(start());
    LocalClient client(address);
    // More than a batch of full datagrams, so the sends cross a batch's end.
    std::string data((1 << 20) + 12345, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + i / 65536) & 0xFF);
    client.write(data);
    std::string arrived;
    uint64_t counter = 0;
    while (arrived.size() < data.size()) {
        auto datagram = next_datagram();
        ASSERT_TRUE(datagram) << "after " << arrived.size() << " bytes";
        ASSERT_TRUE(datagram->contains("data")) << "datagram " << counter << " did not open";
        EXPECT_EQ((*datagram)["counter"], counter) << "after " << arrived.size() << " bytes";
        auto payload = MUST(base64_decode_checked(std::string((*datagram)["data"]), Base64Alphabet::Standard));
        ASSERT_LE(payload.size(), MAX_PLAINTEXT);
        arrived += payload;
        ++counter;
    }
    EXPECT_TRUE(arrived == data);
    EXPECT_TRUE(eventually([&] { return manager.status().bytes_sent == data.size(); }));
}

TEST_F(TunnelSessionTest, batches_sealed_side_by_side_leave_in_the_order_they_were_read)
{
    start_peer({ "--report-data" });
    auto address = MUST(start());
    LocalClient client(address);
    // Bursts of several batches each, so that several are sealed at once and a later
    // one may be ready first; each burst fits the peer's receive buffer, as UDP has no
    // flow control. Every datagram must come with the next counter and the next bytes.
    constexpr size_t BURSTS = 6;
    constexpr size_t BURST = (3 << 20) + 4321;
    uint64_t counter = 0;
    size_t offset = 0;
    for (size_t burst = 0; burst < BURSTS; ++burst) {
        std::string data(BURST, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(((offset + i) * 2654435761u >> 13) & 0xFF);
        client.write(data);
        std::string arrived;
        while (arrived.size() < data.size()) {
            auto datagram = next_datagram();
            ASSERT_TRUE(datagram) << "burst " << burst << ", after " << arrived.size() << " bytes";
            ASSERT_TRUE(datagram->contains("data")) << "datagram " << counter << " did not open";
            ASSERT_EQ((*datagram)["counter"], counter) << "burst " << burst << ", after " << arrived.size() << " bytes";
            arrived += MUST(base64_decode_checked(std::string((*datagram)["data"]), Base64Alphabet::Standard));
            ++counter;
        }
        ASSERT_TRUE(arrived == data) << "burst " << burst;
        offset += data.size();
    }
    EXPECT_TRUE(eventually([&] { return manager.status().bytes_sent == offset; }));
}

TEST_F(TunnelSessionTest, datagrams_for_a_local_program_that_has_gone_end_its_direction_with_a_warning)
{
    start_peer();
    auto address = MUST(start());
    {
        LocalClient client(address);
        ASSERT_TRUE(client.connected());
        peer_sends("before");
        EXPECT_EQ(client.read(6), "before");
    }
    // The first write after the close draws a reset, the next one would raise SIGPIPE
    // and end the whole program, were it not refused quietly.
    for (int i = 0; i < 5; ++i) {
        peer_sends("after");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(eventually([&] { return m_captured->count("[tunnel] TCP write error: ") == 1; }));
}

TEST_F(TunnelSessionTest, a_second_local_connection_is_refused_while_the_first_is_sending)
{
    start_peer({ "--report-data" });
    auto address = MUST(start());
    LocalClient first(address);
    first.write("one");
    ASSERT_TRUE(next_datagram());
    LocalClient second(address);
    EXPECT_TRUE(second.ended());
    EXPECT_EQ(m_captured->count("[tunnel] Refused proxy connection"), 1u);

    // Once the first has finished sending, a new connection takes the tunnel over.
    first.close_sending();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LocalClient third(address);
    third.write("three");
    auto datagram = next_datagram();
    ASSERT_TRUE(datagram);
    EXPECT_EQ((*datagram)["data"], to_base64("three"));
    EXPECT_TRUE(first.ended());
    peer_sends("to third");
    EXPECT_EQ(third.read(8), "to third");
}

TEST_F(TunnelSessionTest, a_new_start_ends_the_run_before_it_and_a_taken_port_fails_it)
{
    start_peer();
    auto first = MUST(start());
    auto second = MUST(start());
    EXPECT_NE(first, second);
    EXPECT_TRUE(refuses_connections(first));
    EXPECT_TRUE(manager.status().is_running);
    EXPECT_EQ(manager.status().local_proxy_addr, second);

    // A port someone else listens on fails the start with the port named, and the
    // run before has been ended all the same.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ::listen(holder, 1);
    socklen_t size = sizeof any;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &size);
    auto config = *manager.config_snapshot();
    config.local_proxy_port = ntohs(any.sin_port);
    manager.configure(config);
    auto failed = start();
    ::close(holder);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().message.starts_with(fmt::format("Failed to bind proxy on port {}: ", config.local_proxy_port)))
        << failed.error().message;
    EXPECT_TRUE(refuses_connections(second));
}

namespace {

// Private keys for the far end whose public keys sort below and above ours.
struct FarKeys {
    std::string below;
    std::string above;
};

FarKeys far_keys_around(std::string const& own_public_text)
{
    auto own = MUST(decode_key32(own_public_text, "k"));
    std::array<uint8_t, 32> nine {};
    nine[0] = 9;
    FarKeys keys;
    for (uint8_t seed = 1; keys.below.empty() || keys.above.empty(); ++seed) {
        std::array<uint8_t, 32> raw;
        raw.fill(seed);
        auto far = MUST(x25519(SecretKey(raw), SecretKey(nine)));
        auto text = to_base64(std::string_view(reinterpret_cast<char const*>(raw.data()), raw.size()));
        (lower_key(far.bytes(), own.bytes()) == LowerKey::Ours ? keys.below : keys.above) = text;
    }
    return keys;
}

} // namespace

TEST_F(TunnelSessionTest, a_far_end_of_either_prefix_form_exchanges_data_whichever_key_is_lower)
{
    auto keys = far_keys_around(own_public());
    struct Case {
        char const* prefix_form;
        std::string far_private;
        // Our prefixes carry the direction bit when our key is the lower one.
        bool our_bit_set;
    };
    Case const cases[] = {
        { "zero", keys.below, false },
        { "zero", keys.above, true },
        { "random", keys.below, false },
        { "random", keys.above, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} prefix, our bit {}", c.prefix_form, c.our_bit_set));
        start_peer({ "--report-data", "--prefix", c.prefix_form, "--private-key", c.far_private });
        auto address = MUST(start());
        LocalClient client(address);
        client.write("ping");
        auto datagram = next_datagram();
        ASSERT_TRUE(datagram);
        EXPECT_EQ((*datagram)["data"], to_base64("ping"));
        auto prefix_head = std::stoul(std::string((*datagram)["head"]).substr(8, 2), nullptr, 16);
        EXPECT_EQ((prefix_head & 0x80) != 0, c.our_bit_set);
        peer_sends("pong");
        EXPECT_EQ(client.read(4), "pong");
    }
}

TEST_F(TunnelSessionTest, our_own_datagram_sent_back_from_the_peer_is_dropped)
{
    start_peer({ "--report-data" });
    auto address = MUST(start());
    LocalClient client(address);
    client.write("mine");
    auto datagram = next_datagram();
    ASSERT_TRUE(datagram);
    EXPECT_EQ((*datagram)["counter"], 0);
    // Sealed under the session key both directions share: it would open.
    peer->send({ { "cmd", "raw" }, { "hex", (*datagram)["hex"] } });
    ASSERT_TRUE(peer->next_event("sent"));
    peer_sends("theirs");
    EXPECT_EQ(client.read(6), "theirs");
    EXPECT_EQ(m_captured->count("[tunnel] Decrypt error"), 0u);
}

TEST_F(TunnelSessionTest, the_peers_datagrams_from_a_run_before_a_restart_are_dropped)
{
    struct Case {
        char const* prefix_form;
        // A far end of the zero form goes on counting: a datagram it sealed but never
        // sent is its next datagram, not a replay. Only what was delivered can be
        // told apart from it.
        bool unsent_is_refused;
    };
    for (auto const& c : { Case { "zero", false }, Case { "random", true } }) {
        SCOPED_TRACE(c.prefix_form);
        start_peer({ "--prefix", c.prefix_form });
        std::string delivered;
        std::string unsent;
        {
            auto address = MUST(start());
            LocalClient client(address);
            client.write("hi");
            ASSERT_TRUE(next_datagram());
            peer->send({ { "cmd", "send" }, { "data", to_base64("old") } });
            auto sent = peer->next_event("sent");
            ASSERT_TRUE(sent);
            delivered = (*sent)["hex"];
            EXPECT_EQ(client.read(3), "old");
            peer->send({ { "cmd", "seal" }, { "data", to_base64("stale") } });
            auto sealed = peer->next_event("sealed");
            ASSERT_TRUE(sealed);
            unsent = (*sealed)["hex"];
        }
        manager.stop();

        auto address = MUST(start());
        LocalClient client(address);
        client.write("again");
        ASSERT_TRUE(next_datagram());
        peer->send({ { "cmd", "raw" }, { "hex", delivered } });
        ASSERT_TRUE(peer->next_event("sent"));
        if (c.unsent_is_refused) {
            peer->send({ { "cmd", "raw" }, { "hex", unsent } });
            ASSERT_TRUE(peer->next_event("sent"));
        }
        peer_sends("new");
        EXPECT_EQ(client.read(3), "new");
    }
}

TEST_F(TunnelSessionTest, the_next_keepalive_waits_a_whole_interval_after_a_late_send)
{
    start_peer();
    MUST(start());
    // Both workers held, as under load: the first keepalive's send waits on the strand
    // while the clock runs on past the moment the next one was due.
    std::latch held(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int worker = 0; worker < 2; ++worker) {
        m_runtime.spawn([&held, released] {
            held.count_down();
            released.wait();
        });
    }
    held.wait();
    clock.advance(std::chrono::seconds(25));
    clock.advance(std::chrono::seconds(25));
    release.set_value();
    EXPECT_TRUE(peer->next_event("keepalive"));
    EXPECT_FALSE(peer->next_event("keepalive", std::chrono::milliseconds(300)));
    clock.advance(std::chrono::seconds(24));
    EXPECT_FALSE(peer->next_event("keepalive", std::chrono::milliseconds(200)));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(peer->next_event("keepalive"));
}
