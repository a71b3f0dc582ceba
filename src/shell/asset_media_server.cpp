#include "shell/asset_media_server.h"

#include "base/ascii.h"
#include "base/random.h"
#include "base/runtime_asio.h"
#include "shell/asset_protocol.h"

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
#include <fmt/format.h>

namespace zephrin::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

    // A media engine's request head is a few hundred bytes.
    constexpr size_t MAX_REQUEST_HEAD = 16 * 1024;
    // A player keeps its connection between ranges and may pause for long; one that
    // sends nothing for this long is let go, and it reconnects when it needs more.
    constexpr auto IDLE_LIMIT = std::chrono::seconds(60);
    // A few players on one page; more connections than this are closed at once.
    constexpr int MAX_CONNECTIONS = 32;

    constexpr std::array<std::string_view, 2> ASSET_FORMS { "asset://localhost/", "http://asset.localhost/" };

} // namespace

std::optional<std::string> media_address(std::string_view origin, std::string_view url)
{
    for (std::string_view form : ASSET_FORMS) {
        if (url.size() >= form.size() && ascii::equals_ignoring_case(url.substr(0, form.size()), form))
            return fmt::format("{}/{}", origin, url.substr(form.size()));
    }
    return std::nullopt;
}

struct AssetMediaServer::Io {
    explicit Io(asio::any_io_executor strand)
        : acceptor(strand)
    {
    }
    tcp::acceptor acceptor;
    std::atomic<int> connections { 0 };
};

// One client: requests read and answered in turn on its own sequence, kept alive as
// HTTP/1.1 asks.
struct AssetMediaServer::Connection {
    Connection(Sequence sequence, tcp::socket socket, std::atomic<int>& count)
        : sequence(std::move(sequence))
        , stream(std::move(socket))
        , count(count)
    {
    }
    ~Connection() { count.fetch_sub(1); }

    Sequence sequence;
    beast::tcp_stream stream;
    beast::flat_buffer buffer { MAX_REQUEST_HEAD };
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::string_body> response;
    std::atomic<int>& count;
};

ErrorOr<std::shared_ptr<AssetMediaServer>> AssetMediaServer::start(Runtime& runtime, AssetScope const& scope)
{
    std::shared_ptr<AssetMediaServer> server(new AssetMediaServer);
    server->m_runtime = &runtime;
    server->m_scope = &scope;
    server->m_io = std::make_unique<Io>(make_strand_executor(runtime));
    server->m_token = random_hex(16);

    boost::system::error_code error;
    tcp::acceptor& acceptor = server->m_io->acceptor;
    tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    if (acceptor.open(loopback.protocol(), error) || acceptor.bind(loopback, error)
        || acceptor.listen(asio::socket_base::max_listen_connections, error))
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
            if (!error && self->m_io->connections.fetch_add(1) < MAX_CONNECTIONS) {
                auto connection
                    = std::make_shared<Connection>(std::move(sequence), std::move(socket), self->m_io->connections);
                asio::post(connection->stream.get_executor(), [self, connection] { self->read_request(connection); });
            } else if (!error) {
                self->m_io->connections.fetch_sub(1);
            }
            self->accept_next();
        });
}

void AssetMediaServer::read_request(std::shared_ptr<Connection> connection)
{
    connection->parser.emplace();
    connection->parser->header_limit(MAX_REQUEST_HEAD);
    connection->parser->body_limit(0);
    connection->stream.expires_after(IDLE_LIMIT);
    http::async_read(connection->stream, connection->buffer, *connection->parser,
        [self = shared_from_this(), connection](boost::system::error_code error, size_t) {
            if (error) {
                // The end of the connection, a stalled or malformed request: nothing to answer.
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
    auto finish = [self = shared_from_this(), connection](AssetResponse answer, bool head) {
        auto const& request = connection->parser->get();
        http::response<http::string_body>& response = connection->response;
        response = {};
        response.version(request.version());
        response.result(answer.status);
        for (auto const& [name, value] : answer.headers)
            response.set(name, value);
        response.keep_alive(request.keep_alive());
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
    if (request.method() != http::verb::get && !head) {
        finish(AssetResponse { .status = 405, .headers = { { "Allow", "GET, HEAD" } }, .body = {} }, false);
        return;
    }
    // Only addresses under the token name a file; anything else is refused like a file
    // outside the scope, with nothing that tells a prober more.
    std::string_view target(request.target().data(), request.target().size());
    std::string prefix = "/" + m_token + "/";
    if (!target.starts_with(prefix)) {
        finish(AssetResponse { .status = 403, .headers = {}, .body = {} }, head);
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
