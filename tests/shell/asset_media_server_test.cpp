/*
 * Runs a real AssetMediaServer on loopback and talks to it in raw HTTP. The Fixture starts the
 * server with an AssetScope, writes files into a temporary folder and turns their paths into
 * request targets that carry the server's token. A Client then sends the request text and reads
 * the answer. The tests cover byte ranges on a kept connection, refusals, connections that stay
 * silent or show no token, and the mapping of asset addresses to the server.
 */
#include "shell/asset_media_server.h"

#include "base/async/runtime.h"
#include "shell/asset_protocol.h"

#include "../support/temp_dir.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::shell;
using test_support::TempDir;

namespace {

// A plain client on loopback: sends the text, reads what comes back until the server
// closes or goes quiet for a second.
class Client {
public:
    explicit Client(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without this limit recv would block for good on a kept connection that has nothing more
        // to send.
        timeval quiet { .tv_sec = 1, .tv_usec = 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
        // A failed connect is only recorded, so a test that depends on the connection asserts
        // connected() first.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_fd); }

    bool connected() const { return m_connected; }

    // A kept connection does not close after an answer, so the end is worked out from the head.
    // Otherwise reading stops when the server closes or the one-second limit passes, and what has
    // arrived by then is returned.
    std::string exchange(std::string const& request)
    {
        (void)::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return answer;
            answer.append(buffer, static_cast<size_t>(n));
            // One whole answer of a kept connection: its head and Content-Length bytes.
            size_t end = answer.find("\r\n\r\n");
            size_t field = answer.find("Content-Length: ");
            // The length counts only once the whole head is in and the field lies inside it, so
            // that the same words in a body are not taken for the field.
            if (end != std::string::npos && field != std::string::npos && field < end) {
                size_t length = std::stoul(answer.substr(field + 16));
                bool head_only = request.starts_with("HEAD");
                // The 4 is the blank line after the head. A HEAD answer announces the length of
                // the file but sends no body, so waiting for 14 more bytes would run into the time
                // limit.
                if (answer.size() >= end + 4 + (head_only ? 0 : length))
                    return answer;
            }
        }
    }

    // Whether the server closes the connection within `limit`, sending nothing.
    bool closed_within(std::chrono::seconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            char byte;
            ssize_t n = ::recv(m_fd, &byte, 1, 0);
            // Zero means the server closed in the ordinary way, and an error such as a reset
            // counts as closed too. EAGAIN and EWOULDBLOCK only say that the one-second limit
            // passed, so the loop looks at the deadline again.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
            // A byte means the server answered, which is not the silent close asked about.
            if (n > 0)
                return false;
        }
        return false;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Each line in `extra` must bring its own line end, because the blank line that closes the head
// follows directly.
std::string get(std::string const& target, std::string const& extra = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string status_line(std::string const& answer) { return answer.substr(0, answer.find("\r\n")); }

// Needs an answer with a complete head, since the body is taken from just after the blank line.
std::string body(std::string const& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The server is stopped before the runtime it was started on is shut down. Members go in reverse
// order, so the server pointer is released while the scope and the runtime still exist.
struct Fixture {
    TempDir folder { "asset-media" };
    AssetScope scope;
    Runtime runtime;
    std::shared_ptr<AssetMediaServer> server;
    std::string token;

    Fixture()
    {
        server = AssetMediaServer::start(runtime, scope).value();
        token = server->origin().substr(server->origin().rfind('/') + 1);
    }
    ~Fixture()
    {
        server->stop();
        runtime.shutdown();
    }

    std::filesystem::path write(std::string const& name, std::string const& content)
    {
        auto path = folder.path / name;
        // The unnamed stream is destroyed at the end of this statement, which writes out and
        // closes the file before its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The server's target for a file, as media_address makes it from the page's address.
    std::string target(std::filesystem::path const& path)
    {
        std::string address = media_address(server->origin(), "asset://localhost" + path.string()).value();
        return address.substr(address.find('/', std::string("http://").size()));
    }
};

} // namespace

TEST(AssetMediaServer, a_granted_file_is_served_in_ranges_on_one_kept_connection)
{
    Fixture fixture;
    auto take = fixture.write("take.wav", "RIFF0123456789");
    ASSERT_TRUE(fixture.scope.allow_file(take));
    EXPECT_EQ(fixture.server->origin().rfind("http://127.0.0.1:", 0), 0u);

    Client client(fixture.server->port());
    ASSERT_TRUE(client.connected());
    // Both ends of the range are included. `RIFF` takes bytes 0 to 3 of the 14, so bytes 4 to 7
    // are `0123`.
    std::string part = client.exchange(get(fixture.target(take), "Range: bytes=4-7\r\n"));
    EXPECT_EQ(status_line(part), "HTTP/1.1 206 Partial Content");
    EXPECT_NE(part.find("Content-Range: bytes 4-7/14\r\n"), std::string::npos);
    EXPECT_NE(part.find("Accept-Ranges: bytes\r\n"), std::string::npos);
    EXPECT_EQ(body(part), "0123");

    // The HEAD and the last GET use the same client, so they also show that the connection
    // outlives each answer.
    std::string head = client.exchange("HEAD " + fixture.target(take) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Content-Length: 14\r\n"), std::string::npos);
    EXPECT_EQ(body(head), "");

    std::string whole = client.exchange(get(fixture.target(take)));
    EXPECT_EQ(body(whole), "RIFF0123456789");
}

TEST(AssetMediaServer, what_is_not_a_granted_file_under_the_token_is_refused)
{
    Fixture fixture;
    auto take = fixture.write("take.wav", "RIFF");
    auto other = fixture.write("other.wav", "RIFF");
    ASSERT_TRUE(fixture.scope.allow_file(take));
    std::string granted = fixture.target(take);
    // Looking for a slash from position 1 skips the leading one and finds the end of the token:
    // `/abc/tmp/take.wav` becomes `/tmp/take.wav`.
    std::string without_token = granted.substr(granted.find('/', 1));

    struct Case {
        std::string request;
        std::string status;
    };
    // A missing file gets the same 403 as one that is not granted, so the answer does not tell
    // which files exist. The made-up token has the right length, so it has to fail by its content.
    Case cases[] = {
        { get(fixture.target(other)), "HTTP/1.1 403 Forbidden" },
        { get(without_token), "HTTP/1.1 403 Forbidden" },
        { get("/" + std::string(fixture.token.size(), '0') + without_token), "HTTP/1.1 403 Forbidden" },
        { get("/" + fixture.token + "/tmp%00/x"), "HTTP/1.1 403 Forbidden" },
        { get(fixture.target(fixture.folder.path / "gone.wav")), "HTTP/1.1 403 Forbidden" },
        { "POST " + granted + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.1 405 Method Not Allowed" },
    };
    for (auto const& c : cases) {
        // Each case has its own connection, so one refusal cannot affect the next case.
        Client client(fixture.server->port());
        std::string answer = client.exchange(c.request);
        EXPECT_EQ(status_line(answer), c.status) << c.request;
        EXPECT_EQ(body(answer), "") << c.request;
    }
}

TEST(AssetMediaServer, a_client_that_never_sends_holds_up_no_other)
{
    Fixture fixture;
    auto take = fixture.write("take.wav", "RIFF");
    ASSERT_TRUE(fixture.scope.allow_file(take));
    // The vector keeps these connections open while the last client asks. A server that waited for
    // each in turn would not reach it within the client's one-second limit.
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 8; ++i)
        silent.push_back(std::make_unique<Client>(fixture.server->port()));
    Client client(fixture.server->port());
    EXPECT_EQ(body(client.exchange(get(fixture.target(take)))), "RIFF");
}

TEST(AssetMediaServer, connections_that_show_no_token_cannot_keep_the_page_out)
{
    Fixture fixture;
    auto take = fixture.write("take.wav", "RIFF0123");
    ASSERT_TRUE(fixture.scope.allow_file(take));
    // A player of the page, which keeps its connection between ranges.
    Client player(fixture.server->port());
    // This request shows the token before the strangers arrive, which sets this connection apart
    // from theirs.
    EXPECT_EQ(body(player.exchange(get(fixture.target(take), "Range: bytes=0-3\r\n"))), "RIFF");

    // Another local program's connections, more than the server keeps: idle ones, and
    // one whose request lacks the token, which is refused and not kept.
    std::vector<std::unique_ptr<Client>> strangers;
    for (int i = 0; i < 40; ++i)
        strangers.push_back(std::make_unique<Client>(fixture.server->port()));
    Client guessing(fixture.server->port());
    EXPECT_EQ(status_line(guessing.exchange(get("/take.wav"))), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(guessing.closed_within(std::chrono::seconds(5)));

    // The page's next player gets in, and the kept connection still serves.
    Client next(fixture.server->port());
    EXPECT_EQ(body(next.exchange(get(fixture.target(take)))), "RIFF0123");
    // The same connection as at the start is used again after the flood. Bytes 4 to 7 of
    // `RIFF0123` are `0123`.
    EXPECT_EQ(body(player.exchange(get(fixture.target(take), "Range: bytes=4-7\r\n"))), "0123");
}

TEST(AssetMediaServer, a_connection_that_sends_no_request_is_let_go_within_seconds)
{
    Fixture fixture;
    Client silent(fixture.server->port());
    ASSERT_TRUE(silent.connected());
    // The 15 seconds are an upper bound for the wait. The server must close by itself and send
    // nothing first.
    EXPECT_TRUE(silent.closed_within(std::chrono::seconds(15)));
}

TEST(AssetMediaServer, both_forms_of_an_asset_address_map_to_the_server)
{
    // media_address works on text alone, so a made-up origin is enough and no server runs.
    std::string origin = "http://127.0.0.1:4242/abc";
    struct Case {
        std::string_view url;
        std::optional<std::string> expected;
    };
    // Only the scheme and host are replaced: escapes stay encoded, and query and fragment are
    // kept. Both are matched in any letter case, while the https form, another host or another
    // scheme gives no address.
    Case cases[] = {
        { "asset://localhost/%2Fhome%2Fa%20b.wav", "http://127.0.0.1:4242/abc/%2Fhome%2Fa%20b.wav" },
        { "http://asset.localhost/home/a.wav?x#y", "http://127.0.0.1:4242/abc/home/a.wav?x#y" },
        { "ASSET://LOCALHOST/a.wav", "http://127.0.0.1:4242/abc/a.wav" },
        { "https://asset.localhost/a.wav", std::nullopt },
        { "asset://elsewhere/a.wav", std::nullopt },
        { "blob:http://x/1", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(media_address(origin, c.url), c.expected) << c.url;
}
