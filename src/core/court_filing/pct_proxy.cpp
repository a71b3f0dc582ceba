/*
 * Forwards one SOAP request to the e-filing service and brings back the parsed reply.
 * forward_pct_request checks its input and hands it to a CourtExchange, which opens the card,
 * looks up the host, tries its addresses, runs the handshake, sends the request and reads until
 * the server's stream ends. The TLS session does no network work of its own: flush carries its
 * output to the socket and read_more feeds it what arrives. Pending operations hold the exchange
 * alive, timers refer to it weakly, and all outcomes meet in finish, which answers once.
 */
#include "core/court_filing/pct_proxy.h"

#include "base/async/clock.h"
#include "base/async/runtime_asio.h"
#include "base/text/base64.h"
#include "base/text/url.h"
#include "core/court_filing/card_tls.h"
#include "core/court_filing/http_reply.h"
#include "core/smart_card/card_encoding.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <span>
#include <vector>

namespace zephrin::court_filing {

namespace {

    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;

    // The size of m_piece and so the most one read can deliver. Longer input takes more rounds:
    // 40000 bytes need at least three reads, two full ones of 16384 and one of 7232.
    constexpr size_t READ_PIECE = 16384;

    // An error value is an errno only within the system category. Errors of other categories, such
    // as those of the resolver, have their own numbering, so they keep the message their category
    // gives.
    std::string error_text(boost::system::error_code const& error)
    {
        if (error.category() == boost::system::system_category())
            return os_error_text(error.value());
        return error.message();
    }

    // The parts of the checked URL and of the request that the exchange uses. host stays the name
    // from the URL even when a redirect changes where the socket connects: the card's TLS session
    // and the Host header both take it from here.
    struct Target {
        std::string host;
        uint16_t port { 443 };
        std::string path;
        std::optional<std::string> soap_action;
        std::string body;
    };

    // One forwarded request. Its handlers, timers and completions run on its own
    // sequence; the card work runs on the blocking pool while nothing else touches the
    // TLS session, and its completion comes back to the sequence. The first outcome
    // (the reply, a failure, a time limit) settles it; what is still pending then is
    // cancelled and finds the exchange finished.
    class CourtExchange : public std::enable_shared_from_this<CourtExchange> {
    public:
        // The resolver and the socket are bound to the strand of m_sequence, so their handlers run
        // there; this needs m_sequence to be declared before both. Of the settings just the limits
        // and the redirect are kept, as the host was checked against the suffixes before.
        CourtExchange(Runtime& runtime, Target target, CardAccess access, std::string certificate_der,
            PctSettings settings, Sequence reply_on, PctDone done)
            : m_runtime(runtime)
            , m_sequence(runtime.make_sequence())
            , m_resolver(*strand_of(m_sequence))
            , m_socket(*strand_of(m_sequence))
            , m_clock(runtime.clock())
            , m_limits(settings.limits)
            , m_redirect(std::move(settings.redirect))
            , m_target(std::move(target))
            , m_access(std::move(access))
            , m_certificate_der(std::move(certificate_der))
            , m_reply_on(std::move(reply_on))
            , m_done(std::move(done))
        {
        }

        // Kept apart from the constructor because shared_from_this needs a shared_ptr that already
        // owns the object. The posted task holds that pointer, which keeps the exchange alive
        // after the caller has let go of it.
        void begin()
        {
            m_sequence.post([self = shared_from_this()] { self->open_card(); });
        }

    private:
        enum class State {
            Card, // the PIN and key check on the blocking pool
            Connecting, // the look-up and the TCP connection
            Handshaking, // the TLS handshake; its card signatures on the blocking pool
            Sending, // the request head and body
            Receiving, // the reply, up to the end of the server's stream
            Finished, // settled; whatever completes later is dropped
        };

        void open_card()
        {
            // Started before the card work so that the time spent on the card counts towards the
            // limit.
            m_deadline = m_clock.start_timer(
                m_limits.exchange_timeout,
                [weak = weak_from_this()] {
                    // A weak pointer, as the exchange owns the timer: a strong one would make the
                    // two keep each other alive.
                    if (auto self = weak.lock())
                        self->finish(make_error("error: tls the exchange timed out", ErrorKind::Timeout));
                },
                m_sequence);
            // The task works on copies and not on the exchange's members, which belong to the
            // sequence.
            m_runtime.run_blocking(
                [access = m_access, certificate = m_certificate_der, host = m_target.host]() mutable {
                    return CardTls::open(std::move(access), certificate, host);
                },
                m_sequence,
                [self = shared_from_this()](ErrorOr<std::unique_ptr<CardTls>> tls) {
                    // Card work is not interrupted by the deadline. If that fired first, the
                    // caller has had its answer and the session that arrives late is dropped here.
                    if (self->m_state == State::Finished)
                        return;
                    if (!tls)
                        return self->finish(std::unexpected(std::move(tls.error())));
                    self->m_tls = std::move(*tls);
                    self->resolve();
                });
        }

        void resolve()
        {
            m_state = State::Connecting;
            Endpoint endpoint { m_target.host, m_target.port };
            if (m_redirect)
                endpoint = m_redirect(m_target.host, m_target.port);
            // No flags: a machine whose only address is loopback still looks up.
            m_resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), tcp::resolver::flags(),
                [self = shared_from_this()](boost::system::error_code error, tcp::resolver::results_type found) {
                    if (self->m_state == State::Finished)
                        return;
                    if (error)
                        return self->finish(make_error(fmt::format("error: connect {}", error_text(error))));
                    for (auto const& entry : found)
                        self->m_addresses.push_back(entry.endpoint());
                    self->connect_next();
                });
        }

        // Every address the name gave, in turn, each within the connect limit.
        void connect_next()
        {
            // Reached again after each failed attempt. With two addresses the index goes 0, 1 and
            // then 2, which equals the size and ends the exchange with the error of the last
            // attempt; earlier errors are overwritten.
            if (m_next_address == m_addresses.size())
                return finish(make_error(fmt::format("error: connect {}", os_error_text(m_connect_error))));
            boost::system::error_code ignored;
            // Clears away the socket of the attempt before. async_connect then opens a new one of
            // the family the address needs, so an IPv4 address can follow an IPv6 one.
            m_socket.close(ignored);
            auto address = m_addresses[m_next_address++];
            m_step = m_clock.start_timer(
                m_limits.connect_timeout,
                [weak = weak_from_this()] {
                    auto self = weak.lock();
                    if (!self || self->m_state != State::Connecting)
                        return;
                    // The connection's handler sees the abort and moves on.
                    self->m_connect_timed_out = true;
                    boost::system::error_code ignored;
                    // Closing the socket makes the pending async_connect complete with an error,
                    // and that handler goes on to the next address. This limit ends one attempt,
                    // not the exchange.
                    self->m_socket.close(ignored);
                },
                m_sequence);
            m_connect_timed_out = false;
            m_socket.async_connect(address, [self = shared_from_this()](boost::system::error_code error) {
                if (self->m_state == State::Finished)
                    return;
                self->m_step.reset();
                if (error) {
                    // After a time-out the handler sees the abort caused by closing the socket,
                    // which would read as a cancelled operation; the flag turns it back into the
                    // real reason.
                    self->m_connect_error = self->m_connect_timed_out ? ETIMEDOUT : error.value();
                    return self->connect_next();
                }
                self->handshake();
            });
        }

        // One pass of a loop: the pool advances the handshake as far as the bytes at hand allow,
        // flush sends what came of it, and read_more waits for the server before the next pass.
        // The first pass has no server input yet.
        void handshake()
        {
            m_state = State::Handshaking;
            // The strong pointer keeps m_tls alive while the pool uses it, even if the deadline
            // settles the exchange meanwhile.
            m_runtime.run_blocking([self = shared_from_this()] { return self->m_tls->handshake(); }, m_sequence,
                [self = shared_from_this()](ErrorOr<CardTls::Progress> progress) {
                    if (self->m_state == State::Finished)
                        return;
                    if (!progress)
                        return self->finish(std::unexpected(std::move(progress.error())));
                    // Even a finished handshake may have left a last message for the server, so
                    // the output is sent before the request is written.
                    if (*progress == CardTls::Progress::Done)
                        return self->flush([self] { self->send_request(); });
                    self->flush([self] {
                        self->read_more("error: tls the handshake timed out", [self] { self->handshake(); });
                    });
                });
        }

        // Runs on the sequence and not on the pool, since the card takes part in the handshake
        // alone. Head and body both go into the TLS session first and leave together in the one
        // flush.
        void send_request()
        {
            m_state = State::Sending;
            auto head = request_head(m_target.host, m_target.path, m_target.soap_action, m_target.body.size());
            if (auto sent = m_tls->send(head); !sent)
                return finish(std::unexpected(std::move(sent.error())));
            if (auto sent = m_tls->send(m_target.body); !sent)
                return finish(std::unexpected(std::move(sent.error())));
            flush([self = shared_from_this()] {
                self->m_state = State::Receiving;
                self->receive();
            });
        }

        // What came in so far is opened first: the reply may have come with the end of
        // the handshake.
        void receive()
        {
            auto progress = m_tls->receive(m_reply);
            if (!progress)
                return finish(std::unexpected(std::move(progress.error())));
            // Tested before the end of the stream is looked at, so a reply that is complete but
            // too large is refused as well. A reply of exactly max_reply bytes passes.
            if (m_reply.size() > m_limits.max_reply)
                return finish(make_error("error: risposta troppo grande"));
            if (*progress == CardTls::Progress::Done)
                return finish(parse_reply(m_reply));
            read_more("error: tls the read timed out", [self = shared_from_this()] { self->receive(); });
        }

        // Sends what the TLS session has for the server, then goes on.
        void flush(std::function<void()> then)
        {
            // Kept in a member because asio::buffer refers to the bytes without copying them; they
            // must stay in place until the write completes.
            m_outgoing = m_tls->take_output();
            if (m_outgoing.empty())
                return then();
            arm_step(m_limits.write_timeout, "error: tls the write timed out");
            // async_write completes when all the bytes are written or an error stops it, so the
            // one time limit covers the whole output.
            asio::async_write(m_socket, asio::buffer(m_outgoing),
                [self = shared_from_this(), then = std::move(then)](boost::system::error_code error, size_t) {
                    if (self->m_state == State::Finished)
                        return;
                    self->m_step.reset();
                    if (error)
                        return self->finish(make_error(fmt::format("error: tls {}", error_text(error))));
                    then();
                });
        }

        // Hands the next bytes from the server (or the end of its stream) to the TLS
        // session, then goes on.
        void read_more(char const* timeout_text, std::function<void()> then)
        {
            arm_step(m_limits.read_timeout, timeout_text);
            // m_piece is reused by each read. That works because one read is under way at a time
            // and feed takes its bytes before the next one starts.
            m_socket.async_read_some(asio::buffer(m_piece),
                [self = shared_from_this(), then = std::move(then)](boost::system::error_code error, size_t count) {
                    if (self->m_state == State::Finished)
                        return;
                    self->m_step.reset();
                    // The end of the stream is not a failure at this level. The session is told of
                    // it, and the next handshake or receive step decides whether it came at a
                    // proper point.
                    if (error == asio::error::eof)
                        self->m_tls->feed_end();
                    else if (error)
                        return self->finish(make_error(fmt::format("error: tls {}", error_text(error))));
                    else
                        self->m_tls->feed(std::span<char const>(self->m_piece.data(), count));
                    then();
                });
        }

        // Replaces the timer of the step before. text is kept as a bare pointer and read when the
        // timer fires, so it must outlive the step; the callers pass string literals.
        void arm_step(std::chrono::milliseconds limit, char const* text)
        {
            m_step = m_clock.start_timer(
                limit,
                [weak = weak_from_this(), text] {
                    if (auto self = weak.lock())
                        self->finish(make_error(text, ErrorKind::Timeout));
                },
                m_sequence);
        }

        void finish(ErrorOr<records::PctProxyResponse> result)
        {
            if (m_state == State::Finished)
                return;
            // Set before anything is cancelled: the handlers that the cancelling wakes find this
            // state and return. m_tls is left alone, as the pool may still be working with it.
            m_state = State::Finished;
            // Either may be the timer whose task this is, which only marks it.
            m_deadline.reset();
            m_step.reset();
            m_resolver.cancel();
            boost::system::error_code ignored;
            m_socket.close(ignored);
            auto outcome = std::make_shared<ErrorOr<records::PctProxyResponse>>(std::move(result));
            // The state check above lets this run once, so m_done can be moved out. The answer is
            // posted to the caller's own sequence, and the shared outcome lets the task be copied
            // without copying the result.
            m_reply_on.post([done = std::move(m_done), outcome] { done(std::move(*outcome)); });
        }

        Runtime& m_runtime;
        Sequence m_sequence;
        tcp::resolver m_resolver;
        tcp::socket m_socket;
        Clock& m_clock;
        PctLimits m_limits;
        std::function<Endpoint(std::string const&, uint16_t)> m_redirect;
        Target m_target;
        CardAccess m_access;
        std::string m_certificate_der;
        Sequence m_reply_on;
        PctDone m_done;

        State m_state = State::Card;
        // Touched by the sequence, and by the blocking pool only while a card step runs
        // and the sequence waits for its completion.
        std::unique_ptr<CardTls> m_tls;
        std::unique_ptr<Timer> m_deadline;
        // The limit of the connection, read or write under way.
        std::unique_ptr<Timer> m_step;
        std::vector<tcp::endpoint> m_addresses;
        size_t m_next_address = 0;
        // The reason given if the list of addresses were empty and no attempt had set another.
        int m_connect_error = ECONNREFUSED;
        bool m_connect_timed_out = false;
        std::string m_outgoing;
        std::array<char, READ_PIECE> m_piece {};
        std::string m_reply;
    };

} // namespace

// A plain, case-sensitive comparison of endings. As the suffixes begin with a dot,
// "a.processotelematico.giustizia.it" passes with the defaults while
// "processotelematico.giustizia.it" alone does not. An empty suffix would admit any host.
bool is_allowed_host(std::string_view host, PctSettings const& settings)
{
    return host.ends_with(settings.production_suffix) || host.ends_with(settings.test_suffix);
}

std::string request_head(
    std::string_view host, std::string_view path, std::optional<std::string> const& soap_action, size_t body_length)
{
    // The arguments follow the order of the text, path before host, not that of the parameters.
    // The SOAPAction line is sent even without an action, then with empty quotes. Connection:
    // close matters to receive, which takes the end of the stream as the end of the reply.
    return fmt::format("POST {} HTTP/1.1\r\n"
                       "Host: {}\r\n"
                       "User-Agent: Veltrix-PCT/1.0\r\n"
                       "Content-Type: text/xml; charset=utf-8\r\n"
                       "Content-Length: {}\r\n"
                       "Connection: close\r\n"
                       "SOAPAction: \"{}\"\r\n"
                       "\r\n",
        path, host, body_length, soap_action.value_or(""));
}

void forward_pct_request(Runtime& runtime, PctRequest request, PctSettings settings, Sequence reply_on, PctDone done)
{
    // Posts the refusal instead of calling done directly, so done does not run inside this
    // function. It moves done away, so it can be used once; each use below returns at once.
    auto refuse = [&](Error error) {
        reply_on.post([done = std::move(done), error = std::move(error)] { done(std::unexpected(error)); });
    };
    auto url = Url::parse(request.url);
    if (!url)
        return refuse(Error::from(fmt::format("error: url {}", url.error().message), ErrorKind::InvalidInput));
    auto host = url->host_text();
    // The scheme and the kind of host are checked as well as the ending, so plain http and a
    // numeric address are refused before any look-up.
    if (url->scheme() != "https" || !url->host() || url->host()->kind != UrlHost::Kind::Domain
        || !is_allowed_host(host, settings))
        return refuse(Error::from("error: host non ammesso", ErrorKind::InvalidInput));

    Target target;
    target.host = host;
    target.port = url->port().value_or(443);
    // The path and query are joined as they go into the request line: "/a" with the query "b=1"
    // gives "/a?b=1".
    target.path = url->pathname();
    if (url->query())
        target.path += "?" + *url->query();
    target.soap_action = std::move(request.soap_action);
    target.body = std::move(request.body);

    // The certificate arrives as Base64 text and goes on as DER bytes. Like the key id below it is
    // decoded here, so malformed input is refused without touching the card.
    auto certificate = base64_decode(request.certificate);
    if (!certificate)
        return refuse(Error::from("error: bad certificate", ErrorKind::InvalidInput));
    auto key_id = smart_card::decode_key_id(request.key_id);
    if (!key_id)
        return refuse(std::move(key_id.error()));
    CardAccess access { std::move(request.module), request.slot, std::move(request.pin), std::move(*key_id) };
    // The pointer made here lasts for this statement; after begin the posted task and then the
    // pending operations own the exchange, which is destroyed when the last of them is gone.
    std::make_shared<CourtExchange>(runtime, std::move(target), std::move(access), std::move(*certificate),
        std::move(settings), std::move(reply_on), std::move(done))
        ->begin();
}

} // namespace zephrin::court_filing
