#include "core/tunnel/signalling.h"

#include "base/fd.h"
#include "base/http_async.h"
#include "base/http_status.h"
#include "base/json_record.h"
#include "base/unicode.h"
#include "core/tunnel/tunnel_manager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

namespace zephrin::tunnel {

namespace {

    // A peer list is a few records per peer; anything far larger is not a reply.
    constexpr size_t MAX_PEER_LIST_BYTES = 8 << 20;
    constexpr std::string_view DEFAULT_STUN_HOST = "stun.l.google.com";
    constexpr uint16_t STUN_PORT = 19302;
    constexpr std::array<uint8_t, 4> MAGIC_COOKIE { 0x21, 0x12, 0xA4, 0x42 };

    http::Request signalling_request(records::TunnelConfig const& config, std::string url)
    {
        http::Request request;
        request.url = std::move(url);
        request.headers.push_back({ "Authorization", "Bearer " + config.auth_token });
        request.timeout = SIGNALLING_TIMEOUT;
        return request;
    }

} // namespace

std::string query_escape(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

namespace {

    ErrorOr<http::Request> peer_list_request(TunnelManager& manager)
    {
        auto config = manager.config_snapshot();
        if (!config)
            return make_error("Not configured");
        return signalling_request(*config,
            config->auth_server_url + "/api/signaling/peers?organizationId=" + query_escape(config->organization_id));
    }

    ErrorOr<std::vector<records::PeerInfo>> peers_from(std::string const& body)
    {
        auto reply = json::read_text<records::PeerListReply>(body);
        if (!reply)
            return make_error(
                "Parse failed: error decoding response body: " + reply.error().message, ErrorKind::Protocol);
        return std::move(reply->peers);
    }

    std::unexpected<Error> status_refusal(int status)
    {
        return make_error("Server returned " + http::status_text(status), ErrorKind::Protocol);
    }

} // namespace

ErrorOr<std::vector<records::PeerInfo>> fetch_peer_list(TunnelManager& manager)
{
    auto request = TRY(peer_list_request(manager));
    auto stream = http::open(request);
    if (!stream)
        return make_error(stream.error().with_context("Request failed: "));
    int status = (*stream)->head().status;
    if (status < 200 || status > 299)
        return status_refusal(status);
    std::string body;
    while (true) {
        auto chunk = (*stream)->next_chunk();
        if (!chunk)
            return make_error(chunk.error().with_context("Parse failed: error reading the response body: "));
        if (!*chunk)
            break;
        body += **chunk;
        if (body.size() > MAX_PEER_LIST_BYTES)
            return make_error(
                fmt::format("Parse failed: the response body is larger than {} bytes", MAX_PEER_LIST_BYTES),
                ErrorKind::Protocol);
    }
    return peers_from(body);
}

void fetch_peer_list(TunnelManager& manager, Runtime& runtime, Sequence reply_on, PeerListDone done)
{
    auto request = peer_list_request(manager);
    if (!request)
        return reply_on.post([done = std::move(done), error = request.error()] { done(std::unexpected(error)); });
    request->max_body = MAX_PEER_LIST_BYTES;
    // The head tells a refusal from a body that could not be read.
    auto status = std::make_shared<std::optional<int>>();
    http::Handlers handlers;
    handlers.on_head = [status](http::ResponseHead const& head) { *status = head.status; };
    http::start(
        runtime, std::move(*request), reply_on,
        [status, done = std::move(done)](http::Result<http::Response> response) {
            if (*status && (**status < 200 || **status > 299))
                return done(status_refusal(**status));
            if (!response && http::is_body_too_large(response.error()))
                return done(make_error("Parse failed: " + response.error().message, ErrorKind::Protocol));
            if (!response && !*status)
                return done(make_error(response.error().with_context("Request failed: ")));
            if (!response)
                return done(
                    make_error(response.error().with_context("Parse failed: error reading the response body: ")));
            if (response->status < 200 || response->status > 299)
                return done(status_refusal(response->status));
            done(peers_from(response->body));
        },
        std::move(handlers));
}

StunServer stun_server()
{
    StunServer server { std::string(DEFAULT_STUN_HOST), STUN_PORT };
    if (char const* override_text = std::getenv("ZEPHRIN_TUNNEL_STUN_SERVER")) {
        std::string_view text(override_text);
        auto colon = text.rfind(':');
        uint16_t port = 0;
        if (colon != std::string_view::npos
            && std::from_chars(text.data() + colon + 1, text.data() + text.size(), port).ec == std::errc {}) {
            server.host = std::string(text.substr(0, colon));
            server.port = port;
        }
    }
    return server;
}

std::array<uint8_t, 20> binding_request(std::span<uint8_t const, 12> transaction_id)
{
    std::array<uint8_t, 20> request { 0x00, 0x01, 0x00, 0x00 };
    std::memcpy(request.data() + 4, MAGIC_COOKIE.data(), MAGIC_COOKIE.size());
    std::memcpy(request.data() + 8, transaction_id.data(), transaction_id.size());
    return request;
}

std::optional<std::string> parse_xor_mapped_address(std::span<uint8_t const> bytes)
{
    size_t position = 0;
    while (position + 4 <= bytes.size()) {
        unsigned type = unsigned(bytes[position]) << 8 | bytes[position + 1];
        size_t length = size_t(bytes[position + 2]) << 8 | bytes[position + 3];
        if (type == 0x0020 && length >= 8) {
            if (position + 12 > bytes.size())
                return std::nullopt;
            if (bytes[position + 5] == 0x01) {
                unsigned port = (unsigned(bytes[position + 6]) << 8 | bytes[position + 7]) ^ 0x2112;
                std::array<uint8_t, 4> address {};
                for (size_t i = 0; i < 4; ++i)
                    address[i] = bytes[position + 8 + i] ^ MAGIC_COOKIE[i];
                return fmt::format("{}.{}.{}.{}:{}", address[0], address[1], address[2], address[3], port);
            }
        }
        position += 4 + length + (length % 4 == 0 ? 0 : 4 - length % 4);
    }
    return std::nullopt;
}

std::optional<std::string> discover_public_endpoint(StunServer const& server)
{
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return std::nullopt;
    sockaddr_in any {};
    any.sin_family = AF_INET;
    if (::bind(socket.get(), reinterpret_cast<sockaddr const*>(&any), sizeof any) != 0)
        return std::nullopt;

    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(server.host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return std::nullopt;
    sockaddr_in target {};
    std::memcpy(&target, found->ai_addr, sizeof target);
    freeaddrinfo(found);
    target.sin_port = htons(server.port);

    std::array<uint8_t, 12> transaction {};
    if (getrandom(transaction.data(), transaction.size(), 0) != static_cast<ssize_t>(transaction.size()))
        return std::nullopt;
    auto request = binding_request(transaction);
    if (::sendto(
            socket.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr const*>(&target), sizeof target)
        < 0)
        return std::nullopt;

    pollfd waiting { socket.get(), POLLIN, 0 };
    int ready = 0;
    do
        ready = ::poll(&waiting, 1, static_cast<int>(server.reply_wait.count()));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return std::nullopt;
    std::array<uint8_t, 512> reply {};
    sockaddr_in sender {};
    socklen_t sender_size = sizeof sender;
    ssize_t received
        = ::recvfrom(socket.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (received < 0 || sender.sin_addr.s_addr != target.sin_addr.s_addr || sender.sin_port != target.sin_port)
        return std::nullopt;
    if (received < 20 || std::memcmp(reply.data() + 8, transaction.data(), transaction.size()) != 0)
        return std::nullopt;
    if (received < 21)
        return std::nullopt;
    return parse_xor_mapped_address(std::span<uint8_t const>(reply.data() + 20, static_cast<size_t>(received) - 20));
}

ErrorOr<void> register_peer(TunnelManager& manager, std::string const& peer_id, StunServer const& server)
{
    auto config = manager.config_snapshot();
    if (!config)
        return make_error("Not configured");
    auto endpoint = discover_public_endpoint(server);
    OrderedJson body = OrderedJson::object();
    body["endpoint"] = endpoint.value_or("");
    body["organizationId"] = config->organization_id;
    body["peerId"] = peer_id;
    body["publicKey"] = config->public_key;

    auto request = signalling_request(*config, config->auth_server_url + "/api/signaling/register");
    request.method = http::Method::Post;
    request.headers.push_back({ "Content-Type", "application/json" });
    request.body = body.dump();
    auto response = http::fetch_at_most(request, MAX_PEER_LIST_BYTES);
    if (!response)
        return make_error(response.error().with_context("Registration failed: "));
    if (!*response)
        return make_error("Registration failed: ", ErrorKind::Protocol);
    if ((*response)->status >= 200 && (*response)->status <= 299)
        return {};
    return make_error("Registration failed: " + unicode::decode_utf8_lossy((*response)->body), ErrorKind::Protocol);
}

} // namespace zephrin::tunnel
