#include "shell/asset_media_server.h"

#include "base/async/runtime_asio.h"
#include "base/text/ascii.h"
#include "base/text/random.h"
#include "shell/asset_protocol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <fmt/format.h>
#include <tuple>
#include <vector>

namespace zephrin::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

    // A media engine's request head is a few hundred bytes.
    constexpr size_t MAX_REQUEST_HEAD = 16 * 1024;
    // A player sends its first request as soon as it has connected; a connection that
    // has not sent a whole head within this time is let go.
    constexpr auto FIRST_REQUEST_LIMIT = std::chrono::seconds(5);
    // A player keeps its connection between ranges and may pause for long; one that
    // has shown the token and sends nothing for this long is let go, and it reconnects
    // when it needs more.
    constexpr auto IDLE_LIMIT = std::chrono::seconds(60);
    // A few players on one page. A connection past this many makes room by closing a
    // waiting one, one that has not shown the token first; past twice as many (all of
    // them busy answering) it is closed at once.
    constexpr size_t MAX_CONNECTIONS = 32;

    constexpr std::array<std::string_view, 2> ASSET_FORMS { "asset://localhost/", "http://asset.localhost/" };

    int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

} // namespace

std::optional<std::string> media_address(std::string_view origin, std::string_view url)
{
    for (std::string_view form : ASSET_FORMS) {
        if (url.size() >= form.size() && ascii::equals_ignoring_case(url.substr(0, form.size()), form))
            return fmt::format("{}/{}", origin, url.substr(form.size()));
    }
    return std::nullopt;
}

// One client: requests read and answered in turn on its own sequence, kept alive as
// HTTP/1.1 asks. The flags are written on its sequence and read by the acceptor's,
// which picks the connection to close when the server is full.
struct AssetMediaServer::Connection {
    Connection(Sequence sequence, tcp::socket socket, uint64_t number)
        : sequence(std::move(sequence))
        , stream(std::move(socket))
        , number(number)
    {
    }

    Sequence sequence;
    beast::tcp_stream stream;
    beast::flat_buffer buffer { MAX_REQUEST_HEAD };
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::string_body> response;
    // The order of acceptance.
    uint64_t const number;
    // A request of it carried the token: a player of the page, not a stranger.
    std::atomic<bool> proven { false };
    // It waits for its next request head, with no answer under way.
    std::atomic<bool> waiting { true };
    // Since when it waits, for choosing the one that has waited longest.
    std::atomic<int64_t> waiting_since { steady_now() };
    // Chosen to make room; its close is on its way.
    std::atomic<bool> closing { false };
};

struct AssetMediaServer::Io {
    explicit Io(asio::any_io_executor strand)
        : acceptor(strand)
    {
    }
    tcp::acceptor acceptor;
    // The acceptor's strand only.
    std::vector<std::weak_ptr<Connection>> connections;
    uint64_t accepted = 0;
};

namespace {

    void close_connection(beast::tcp_stream& stream)
    {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }

} // namespace

ErrorOr<std::shared_ptr<AssetMediaServer>> AssetMediaServer::start(Runtime& runtime, AssetScope const& scope)
{
    std::shared_ptr<AssetMediaServer> server(new AssetMediaServer);
    server->m_runtime = &runtime;
    server->m_scope = &scope;
    server->m_io = std::make_unique<Io>(make_strand_executor(runtime));
    server->m_token = random_hex(16);

    tcp::acceptor& acceptor = server->m_io->acceptor;
    auto error = open_listening(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (error)
        return make_error("Cannot open the media server: " + error.message());
    server->m_port = acceptor.local_endpoint(error).port();
    if (error)
        return make_error("Cannot open the media server: " + error.message());
    server->m_origin = fmt::format("http://127.0.0.1:{}/{}", server->m_port, server->m_token);

    asio::post(acceptor.get_executor(), [server] { server->accept_next(); });
    return server;
}

AssetMediaServer::~AssetMediaServer() = default;

void AssetMediaServer::stop()
{
    asio::post(m_io->acceptor.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->m_io->acceptor.close(ignored);
    });
}

void AssetMediaServer::accept_next()
{
    Sequence sequence = m_runtime->make_sequence();
    asio::any_io_executor strand = *strand_of(sequence);
    m_io->acceptor.async_accept(
        strand, [self = shared_from_this(), sequence](boost::system::error_code error, tcp::socket socket) mutable {
            if (error == asio::error::operation_aborted || !self->m_io->acceptor.is_open())
                return;
            if (!error)
                self->admit(
                    std::make_shared<Connection>(std::move(sequence), std::move(socket), self->m_io->accepted++));
            self->accept_next();
        });
}

// Any number of connections that never show the token must not keep a player of the
// page out: when the server is full, the new connection takes the place of a waiting
// one, a stranger's first, rather than being turned away.
void AssetMediaServer::admit(std::shared_ptr<Connection> connection)
{
    auto& io = *m_io;
    std::vector<std::shared_ptr<Connection>> live;
    for (auto const& entry : io.connections) {
        if (auto kept = entry.lock())
            live.push_back(std::move(kept));
    }
    io.connections.assign(live.begin(), live.end());
    auto open = std::count_if(live.begin(), live.end(), [](auto const& each) { return !each->closing; });
    if (static_cast<size_t>(open) >= MAX_CONNECTIONS) {
        auto victim = connection_to_close(live);
        if (!victim && live.size() >= 2 * MAX_CONNECTIONS) {
            close_connection(connection->stream);
            return;
        }
        if (victim) {
            victim->closing = true;
            asio::post(victim->stream.get_executor(), [victim] {
                // A request that came in meanwhile is answered; the server is one over.
                if (victim->waiting)
                    close_connection(victim->stream);
                else
                    victim->closing = false;
            });
        }
    }
    io.connections.push_back(connection);
    asio::post(
        connection->stream.get_executor(), [self = shared_from_this(), connection] { self->read_request(connection); });
}

// Of the connections waiting for a request, one that never showed the token before one
// that did, then the one that has waited longest. None when every other connection is
// answering.
std::shared_ptr<AssetMediaServer::Connection> AssetMediaServer::connection_to_close(
    std::vector<std::shared_ptr<Connection>> const& live)
{
    std::shared_ptr<Connection> chosen;
    auto rank
        = [](Connection const& each) { return std::tuple(each.proven.load(), each.waiting_since.load(), each.number); };
    for (auto const& each : live) {
        if (!each->waiting || each->closing)
            continue;
        if (!chosen || rank(*each) < rank(*chosen))
            chosen = each;
    }
    return chosen;
}

void AssetMediaServer::read_request(std::shared_ptr<Connection> connection)
{
    connection->parser.emplace();
    connection->parser->header_limit(MAX_REQUEST_HEAD);
    connection->parser->body_limit(0);
    // The whole head must come within the limit, however slowly its bytes trickle in.
    connection->stream.expires_after(connection->proven ? IDLE_LIMIT : FIRST_REQUEST_LIMIT);
    connection->waiting_since = steady_now();
    connection->waiting = true;
    http::async_read(connection->stream, connection->buffer, *connection->parser,
        [self = shared_from_this(), connection](boost::system::error_code error, size_t) {
            connection->waiting = false;
            if (error) {
                // The end of the connection, a stalled or malformed request, or a close to
                // make room: nothing to answer.
                boost::system::error_code ignored;
                connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->answer(connection);
        });
}

void AssetMediaServer::answer(std::shared_ptr<Connection> connection)
{
    auto const& request = connection->parser->get();
    // Only addresses under the token name a file; anything else is refused like a file
    // outside the scope, with nothing that tells a prober more, and the connection of
    // such a request is not kept.
    std::string_view target(request.target().data(), request.target().size());
    std::string prefix = "/" + m_token + "/";
    bool has_token = target.starts_with(prefix);
    if (has_token)
        connection->proven = true;
    auto finish = [self = shared_from_this(), connection, has_token](AssetResponse answer, bool head) {
        auto const& request = connection->parser->get();
        http::response<http::string_body>& response = connection->response;
        response = {};
        response.version(request.version());
        response.result(answer.status);
        for (auto const& [name, value] : answer.headers)
            response.set(name, value);
        response.keep_alive(has_token && request.keep_alive());
        size_t length = answer.body.size();
        if (!head)
            response.body() = std::move(answer.body);
        // A HEAD answer says the length of what a GET would carry.
        response.content_length(length);
        connection->stream.expires_after(IDLE_LIMIT);
        http::async_write(connection->stream, response, [self, connection](boost::system::error_code error, size_t) {
            if (error || !connection->response.keep_alive()) {
                boost::system::error_code ignored;
                connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            connection->response = {};
            self->read_request(connection);
        });
    };

    bool head = request.method() == http::verb::head;
    if (!has_token) {
        finish(AssetResponse { .status = 403, .headers = {}, .body = {} }, head);
        return;
    }
    if (request.method() != http::verb::get && !head) {
        finish(AssetResponse { .status = 405, .headers = { { "Allow", "GET, HEAD" } }, .body = {} }, false);
        return;
    }
    std::string url = fmt::format("{}{}", ASSET_FORMS[0], target.substr(prefix.size()));
    std::optional<std::string> range;
    if (auto field = request.find(http::field::range); field != request.end())
        range = std::string(field->value());
    m_runtime->run_blocking([scope = m_scope, url = std::move(url),
                                range = std::move(range)] { return serve_asset_file(*scope, url, range); },
        connection->sequence, [finish, head](AssetResponse answer) { finish(std::move(answer), head); });
}

} // namespace zephrin::shell
