/*
 * Talks to the signalling service over HTTP and to a STUN server over UDP, without blocking the
 * caller. Both HTTP calls start from a snapshot of the manager's configuration and hand their
 * outcome to a callback on the caller's sequence. Registration chains the two protocols: it
 * prepares its request, runs one STUN exchange to learn the public address, then fills in the body
 * and posts it. A failed discovery does not stop the registration, which then goes out with an
 * empty endpoint. The exchange keeps itself alive through its pending handlers and settles once.
 */
#include "core/tunnel/signalling.h"

#include "base/async/runtime_asio.h"
#include "base/http/http_async.h"
#include "base/http/http_status.h"
#include "base/json/json_record.h"
#include "base/process/process.h"
#include "base/text/unicode.h"
#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_manager.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <sys/random.h>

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

// Works on bytes, not characters, so a UTF-8 letter becomes several escapes: "a b/è" turns into
// "a%20b%2F%C3%A8". The loop variable is unsigned so that bytes from 0x80 up print as two hex
// digits rather than as a negative number.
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

    // A body that does not parse is reported as a protocol error, with the parser's own message
    // after the fixed prefix.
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

void fetch_peer_list(TunnelManager& manager, Runtime& runtime, Sequence reply_on, PeerListDone done)
{
    auto request = peer_list_request(manager);
    // The missing configuration is reported through a post too, so the caller gets this error the
    // same way as a network one.
    if (!request)
        return reply_on.post([done = std::move(done), error = request.error()] { done(std::unexpected(error)); });
    request->max_body = MAX_PEER_LIST_BYTES;
    // The head tells a refusal from a body that could not be read.
    auto status = std::make_shared<std::optional<int>>();
    http::Handlers handlers;
    // `status` is shared because the head handler writes it and the completion handler reads it,
    // and both outlive this call. It stays empty when no head arrives.
    handlers.on_head = [status](http::ResponseHead const& head) { *status = head.status; };
    http::start(
        runtime, std::move(*request), reply_on,
        [status, done = std::move(done)](ErrorOr<http::Response> response) {
            // Checked before the transport error: a 403 whose body breaks off is reported as
            // "Server returned 403 ..." and not as a parse failure.
            if (*status && (**status < 200 || **status > 299))
                return done(status_refusal(**status));
            // Tested before the missing-head case below, so a reply over the 8 MiB limit is a
            // parse failure whether or not its head was seen.
            if (!response && http::is_body_too_large(response.error()))
                return done(make_error("Parse failed: " + response.error().message, ErrorKind::Protocol));
            // Without a head the service gave no answer at all, which is what separates "Request
            // failed" from the body error that follows.
            if (!response && !*status)
                return done(make_error(response.error().with_context("Request failed: ")));
            if (!response)
                return done(
                    make_error(response.error().with_context("Parse failed: error reading the response body: ")));
            // Reads the status from the response itself, so the verdict does not depend on the
            // head handler having run.
            if (response->status < 200 || response->status > 299)
                return done(status_refusal(response->status));
            done(peers_from(response->body));
        },
        std::move(handlers));
}

StunServer stun_server()
{
    StunServer server { std::string(DEFAULT_STUN_HOST), STUN_PORT };
    // Read under the environment's lock: the proxy commands change variables while
    // this runs on a worker.
    if (auto override_text = process::environment_variable("ZEPHRIN_TUNNEL_STUN_SERVER")) {
        std::string_view text(*override_text);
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
    // Bytes 0 and 1 hold the type, 2 and 3 the attribute length of zero, 4 to 7 the cookie and 8
    // to 19 the transaction id. The id's place matters to `endpoint_in`, which looks for it at the
    // same offset in the reply.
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
            // The declared length alone proves nothing about the buffer; the reads below go up to
            // `position + 11`, so twelve bytes must really be there.
            if (position + 12 > bytes.size())
                return std::nullopt;
            // Family 1 is IPv4. An address of another family is stepped over, and the walk goes on
            // to later attributes.
            if (bytes[position + 5] == 0x01) {
                unsigned port = (unsigned(bytes[position + 6]) << 8 | bytes[position + 7]) ^ 0x2112;
                std::array<uint8_t, 4> address {};
                for (size_t i = 0; i < 4; ++i)
                    address[i] = bytes[position + 8 + i] ^ MAGIC_COOKIE[i];
                return fmt::format("{}.{}.{}.{}:{}", address[0], address[1], address[2], address[3], port);
            }
        }
        // The length field leaves the padding out: a value of 5 bytes advances by 4 + 5 + 3 = 12.
        // A step past the end is caught by the loop condition.
        position += 4 + length + (length % 4 == 0 ? 0 : 4 - length % 4);
    }
    return std::nullopt;
}

namespace {

    namespace asio = boost::asio;
    using asio::ip::udp;

    // One Binding exchange. Every handler runs on the exchange's own strand; the one
    // timer bounds the look-up, then the reply. The first outcome settles, and what
    // is still pending is cancelled so its handler lets go of the exchange.
    class StunExchange : public std::enable_shared_from_this<StunExchange> {
    public:
        // The resolver, socket and timer are all built on the strand, so their handlers do not
        // overlap and `m_done` needs no lock.
        StunExchange(Runtime& runtime, StunServer server, Sequence reply_on, EndpointDone done)
            : m_strand(make_strand_executor(runtime))
            , m_resolver(m_strand)
            , m_socket(m_strand)
            , m_timer(m_strand)
            , m_server(std::move(server))
            , m_reply_on(std::move(reply_on))
            , m_done(std::move(done))
        {
        }

        // Needs a shared pointer to own the exchange already, so it cannot be folded into the
        // constructor. The post moves the first step onto the strand.
        void begin()
        {
            asio::post(m_strand, [self = shared_from_this()] { self->resolve(); });
        }

    private:
        void resolve()
        {
            arm(m_server.resolve_wait);
            // No flags: a machine whose only address is loopback still looks up.
            m_resolver.async_resolve(udp::v4(), m_server.host, "", udp::resolver::flags(),
                [self = shared_from_this()](boost::system::error_code error, udp::resolver::results_type found) {
                    // The timer may have settled the exchange while this result was queued; going
                    // on would use a closed socket and an empty callback.
                    if (!self->m_done)
                        return;
                    if (error || found.empty())
                        return self->finish(std::nullopt);
                    // The look-up names no service, so its port is not used; the configured one is
                    // put beside the first address found.
                    self->send(udp::endpoint(found.begin()->endpoint().address(), self->m_server.port));
                });
        }

        void send(udp::endpoint target)
        {
            m_target = target;
            boost::system::error_code error;
            m_socket.open(udp::v4(), error);
            // Port 0 lets the system choose a free local port.
            if (!error)
                m_socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
            // A fresh random id for each exchange lets the reply be matched to this request.
            std::array<uint8_t, 12> transaction {};
            if (!error
                && getrandom(transaction.data(), transaction.size(), 0) != static_cast<ssize_t>(transaction.size()))
                error = boost::system::error_code(errno, boost::system::system_category());
            if (error)
                return finish(std::nullopt);
            m_transaction = transaction;
            // Kept in a member because the buffer must stay valid until the asynchronous send
            // completes; the same holds for `m_reply` and `m_sender` in `receive`.
            m_request = binding_request(m_transaction);
            m_socket.async_send_to(asio::buffer(m_request), m_target,
                [self = shared_from_this()](boost::system::error_code error, size_t) {
                    if (!self->m_done)
                        return;
                    if (error)
                        return self->finish(std::nullopt);
                    self->receive();
                });
        }

        // The first datagram decides, as the exchange makes one request and no more.
        void receive()
        {
            arm(m_server.reply_wait);
            m_socket.async_receive_from(asio::buffer(m_reply), m_sender,
                [self = shared_from_this()](boost::system::error_code error, size_t received) {
                    if (!self->m_done)
                        return;
                    self->finish(error ? std::nullopt : self->endpoint_in(received));
                });
        }

        std::optional<std::string> endpoint_in(size_t received) const
        {
            // A datagram from another address or port ends the exchange with no result, as nothing
            // is received again after it.
            if (m_sender != m_target)
                return std::nullopt;
            // The length test comes first, so the id is compared only when the whole 20-byte
            // header arrived.
            if (received < 20 || std::memcmp(m_reply.data() + 8, m_transaction.data(), m_transaction.size()) != 0)
                return std::nullopt;
            if (received < 21)
                return std::nullopt;
            // Skips the header: a 32-byte reply leaves 12 bytes, exactly one IPv4 address
            // attribute.
            return parse_xor_mapped_address(std::span<uint8_t const>(m_reply.data() + 20, received - 20));
        }

        void arm(std::chrono::milliseconds wait)
        {
            // Moving the expiry cancels the earlier wait, whose handler sees the abort.
            m_timer.expires_after(wait);
            // The callback is checked as well as the error, because a wait that has already
            // expired can no longer be cancelled.
            m_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
                if (!error && self->m_done)
                    self->finish(std::nullopt);
            });
        }

        void finish(std::optional<std::string> endpoint)
        {
            // Emptying `m_done` first marks the exchange as settled for handlers that still have
            // to run. Callers check `m_done` beforehand, so the callback is posted once and is not
            // empty here.
            auto done = std::exchange(m_done, nullptr);
            m_resolver.cancel();
            boost::system::error_code ignored;
            m_socket.close(ignored);
            m_timer.cancel();
            m_reply_on.post([done = std::move(done), endpoint = std::move(endpoint)] { done(endpoint); });
        }

        // Declared first because members are initialised in declaration order and the three below
        // are built from it.
        asio::any_io_executor m_strand;
        udp::resolver m_resolver;
        udp::socket m_socket;
        asio::steady_timer m_timer;
        StunServer m_server;
        Sequence m_reply_on;
        // Empty once settled.
        EndpointDone m_done;
        udp::endpoint m_target;
        udp::endpoint m_sender;
        std::array<uint8_t, 12> m_transaction {};
        std::array<uint8_t, 20> m_request {};
        std::array<uint8_t, 512> m_reply {};
    };

} // namespace

void discover_public_endpoint(Runtime& runtime, StunServer server, Sequence reply_on, EndpointDone done)
{
    // No reference is kept here: after `begin` the pending handlers own the exchange, which goes
    // away with the last of them.
    std::make_shared<StunExchange>(runtime, std::move(server), std::move(reply_on), std::move(done))->begin();
}

void register_peer(TunnelManager& manager, std::string peer_id, StunServer server, Runtime& runtime, Sequence reply_on,
    RegisterDone done)
{
    auto config = manager.config_snapshot();
    if (!config)
        return reply_on.post([done = std::move(done)] { done(make_error("Not configured")); });
    // The request is made now, from the configuration of the call's start; only its
    // body waits for the discovery. The private key stays behind.
    auto request = signalling_request(*config, config->auth_server_url + "/api/signaling/register");
    request.method = http::Method::Post;
    request.headers.push_back({ "Content-Type", "application/json" });
    request.max_body = MAX_PEER_LIST_BYTES;
    OrderedJson body = OrderedJson::object();
    // Set now to hold its place in the body; the discovery's callback only replaces the value.
    body["endpoint"] = "";
    body["organizationId"] = config->organization_id;
    body["peerId"] = std::move(peer_id);
    body["publicKey"] = config->public_key;
    // Registration sends the public key alone, so the private one is wiped before the wait for the
    // discovery begins.
    wipe_bytes(config->private_key.data(), config->private_key.size());

    // `runtime` is captured by reference and must outlive the discovery. The lambda is mutable
    // because the request and `done` are moved on into the HTTP call.
    discover_public_endpoint(runtime, std::move(server), reply_on,
        [&runtime, reply_on, request = std::move(request), body = std::move(body), done = std::move(done)](
            std::optional<std::string> endpoint) mutable {
            body["endpoint"] = endpoint.value_or("");
            request.body = body.dump();
            http::start(
                runtime, std::move(request), reply_on, [done = std::move(done)](ErrorOr<http::Response> response) {
                    if (!response && http::is_body_too_large(response.error()))
                        return done(make_error("Registration failed: ", ErrorKind::Protocol));
                    if (!response)
                        return done(make_error(std::move(response).error().with_context("Registration failed: ")));
                    // Success is judged by the status alone; the reply's body is not read.
                    if (response->status >= 200 && response->status <= 299)
                        return done({});
                    // The service's own text becomes the message. It need not be valid UTF-8,
                    // hence the lossy decoding.
                    done(make_error(
                        "Registration failed: " + unicode::decode_utf8_lossy(response->body), ErrorKind::Protocol));
                });
        });
}

} // namespace zephrin::tunnel
