#include "agent/sandbox/egress_proxy.h"

#include "base/async/runtime_asio.h"
#include "base/http/http_async.h"
#include "base/text/ascii.h"
#include "base/text/base64.h"
#include "base/text/random.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unordered_map>

namespace zephrin::agent::sandbox {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

    constexpr size_t HEAD_LIMIT = 64 * 1024;
    constexpr size_t PIPE_CHUNK = 64 * 1024;
    // The longest a connection waits for its host's addresses, its turn in the queue
    // included.
    constexpr std::chrono::seconds LOOK_UP_LIMIT { 30 };
    // How long the listener rests when the process has no descriptor to accept with,
    // rather than asking again at once for as long as the shortage lasts.
    constexpr std::chrono::milliseconds ACCEPT_REST { 100 };

    // Every command's connections, against the budget.
    std::atomic<size_t> g_connections { 0 };

    bool reserve_connection()
    {
        auto const budget = ProxyListener::connection_budget();
        auto open = g_connections.load();
        while (open < budget) {
            if (g_connections.compare_exchange_weak(open, open + 1))
                return true;
        }
        return false;
    }

    std::string bare_host(std::string const& host)
    {
        return host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    }

    bool shortage(boost::system::error_code const& error)
    {
        return error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space
            || error == asio::error::no_memory;
    }

} // namespace

// Read at each accept, so that a limit raised or lowered while the program runs holds.
size_t ProxyListener::connection_budget()
{
    rlimit descriptors {};
    rlim_t allowed = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
        allowed = descriptors.rlim_cur;
    return static_cast<size_t>(std::max<rlim_t>(allowed / 4, 8));
}

size_t ProxyListener::command_share() { return std::clamp<size_t>(connection_budget() / 4, 2, CONNECTION_LIMIT); }

size_t ProxyListener::connections_open() { return g_connections.load(); }

bool ProxyListener::take_place() { return reserve_connection(); }

void ProxyListener::give_back_place() { --g_connections; }

struct ProxyListener::State : std::enable_shared_from_this<ProxyListener::State> {
    State(Runtime& runtime, HostDecision decide, ProxyOptions options)
        : runtime(runtime)
        , executor(make_strand_executor(runtime))
        , acceptor(executor)
        , decide(std::move(decide))
        , options(std::move(options))
        , clock(this->options.clock ? *this->options.clock : runtime.clock())
    {
        for (auto& name : this->options.loopback_names)
            name = ascii::to_lower(name);
    }

    Runtime& runtime;
    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    HostDecision decide;
    ProxyOptions options;
    Clock& clock;
    // "sandbox:<hex>", and what a request's Proxy-Authorization must say after "Basic ".
    std::string credential = "sandbox:" + random_hex(16);
    std::string authorization = base64_encode(credential);
    // This command's connections, from their accept to their end.
    std::atomic<size_t> connections { 0 };
    // Where it listens, "127.0.0.1:<port>".
    std::string address;
    // The pause after a shortage of descriptors; only on `executor`.
    std::unique_ptr<Timer> rest;

    void accept();
    void admit(tcp::socket socket, asio::any_io_executor strand);

    // Whether the user let the host lead to this machine or a network beside it.
    bool may_be_local(std::string const& host) const
    {
        if (!options.loopback)
            return false;
        if (is_loopback_host(host))
            return true;
        return std::find(options.loopback_names.begin(), options.loopback_names.end(), bare_host(host))
            != options.loopback_names.end();
    }

    // The connections still on their way to a host (a question, a look-up, a connect)
    // hold an end here, so that the command's end ends them and frees what they wait on.
    // Returns 0, having ended it, once the command has ended.
    uint64_t hold(std::function<void()> end)
    {
        {
            std::lock_guard lock(pending_mutex);
            if (!ended) {
                pending.emplace(next_hold, std::move(end));
                return next_hold++;
            }
        }
        end();
        return 0;
    }
    void release(uint64_t id)
    {
        std::lock_guard lock(pending_mutex);
        pending.erase(id);
    }
    void end_pending()
    {
        std::unordered_map<uint64_t, std::function<void()>> ending;
        {
            std::lock_guard lock(pending_mutex);
            ended = true;
            ending.swap(pending);
        }
        for (auto& [id, end] : ending)
            end();
    }

    std::mutex pending_mutex;
    bool ended = false;
    uint64_t next_hold = 1;
    std::unordered_map<uint64_t, std::function<void()>> pending;
};

namespace {

    // One client connection and the one request it carries: its head read (within the
    // deadline) and judged, its host decided and its address judged, the upstream
    // connection made; then for CONNECT the bytes both ways until either side ends, and
    // for a plain request its body as its head framed it and the host's answer, after
    // which the connection ends. A further request on the connection never reaches the
    // host: the client's next request comes on a new connection and is judged on its own
    // (the answer tells it so: "Connection: close").
    class Connection : public std::enable_shared_from_this<Connection> {
    public:
        Connection(tcp::socket client, std::shared_ptr<ProxyListener::State> listener, asio::any_io_executor strand)
            : m_strand(strand)
            , m_client(std::move(client))
            , m_upstream(strand)
            , m_head(HEAD_LIMIT)
            , m_answer(HEAD_LIMIT)
            , m_listener(std::move(listener))
        {
            // Its places in the command's share and the budget were taken by admit().
        }
        ~Connection()
        {
            --m_listener->connections;
            --g_connections;
        }

        void start()
        {
            // The deadline's task only posts, holding the connection weakly: the timer is
            // cancelled on the strand, never from within its own task.
            m_deadline = m_listener->clock.start_timer(ProxyListener::HEAD_DEADLINE, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    asio::post(self->m_strand, [self] {
                        if (!self->m_head_read)
                            self->close();
                    });
            });
            asio::async_read_until(m_client, m_head, "\r\n\r\n",
                [self = shared_from_this()](boost::system::error_code error, size_t size) {
                    if (error == asio::error::not_found)
                        return self->refuse(431, "Request Header Fields Too Large", "The request's head is too long.");
                    if (error)
                        return self->close();
                    self->on_head(size);
                });
        }

    private:
        void on_head(size_t size)
        {
            m_head_read = true;
            m_deadline.reset();
            std::string head(asio::buffers_begin(m_head.data()), asio::buffers_begin(m_head.data()) + size);
            m_head.consume(size);
            auto request = parse_proxy_request(head, m_listener->authorization);
            if (!request)
                return refuse(request.error().status, request.error().reason, request.error().text);
            m_request = std::move(*request);

            m_hold = m_listener->hold([weak = weak_from_this()] {
                if (auto self = weak.lock())
                    asio::post(self->m_strand, [self] {
                        if (!self->m_through)
                            self->close();
                    });
            });
            watch_client();

            // A mapped IPv6 spelling of an IPv4 address is judged, asked and connected to
            // as the IPv4 address it is.
            if (boost::system::error_code error; m_request.host.front() == '[') {
                auto const address = asio::ip::make_address(bare_host(m_request.host), error);
                if (!error && address.to_v6().is_v4_mapped())
                    m_request.host = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
            }
            auto const& host = m_request.host;
            // The user's own loopback servers, and the names the user let lead to this
            // machine, pass unasked while the settings let commands reach them.
            if (m_listener->may_be_local(host))
                return resolve();
            m_listener->decide(host, [self = shared_from_this()](bool allowed) {
                asio::post(self->m_strand, [self, allowed] {
                    if (!allowed)
                        return self->refuse(403, "Forbidden",
                            fmt::format("The command sandbox refused {}: the user did not allow this host.",
                                self->m_request.host));
                    self->m_asked = true;
                    self->resolve();
                });
            });
        }

        // A client that hangs up before its host is reached (a command that gave up, or
        // ended) ends its look-up and connect at once. Data it sends meanwhile stays
        // queued for the host.
        void watch_client()
        {
            m_client.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code error) {
                if (self->m_through || self->m_closed)
                    return;
                char byte = 0;
                auto const peeked = ::recv(self->m_client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (error || peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    self->close();
            });
        }

        // Numeric addresses and loopback names need no look-up; every other name is
        // looked up in the runtime's bounded queue, so a name server that never answers
        // holds no thread and keeps no other host's connection waiting behind it. The
        // look-up comes after the question: a name the user did not allow is not sent
        // to a name server either, which would carry what it spells out of the machine.
        void resolve()
        {
            if (m_closed)
                return;
            auto const host = bare_host(m_request.host);
            boost::system::error_code error;
            auto const address = asio::ip::make_address(host, error);
            if (!error)
                return connect_to({ address.to_string() });
            if (is_loopback_host(host))
                return connect_to({ "127.0.0.1", "::1" });
            auto& runtime = m_listener->runtime;
            m_look_up = http::look_up(runtime, host, LOOK_UP_LIMIT, http::client_sequence(runtime),
                [self = shared_from_this()](ErrorOr<std::vector<std::string>> answer) {
                    asio::post(self->m_strand, [self, answer = std::move(answer)] {
                        self->m_look_up = {};
                        if (self->m_closed)
                            return;
                        if (!answer)
                            return self->refuse(502, "Bad Gateway",
                                answer.error().kind == ErrorKind::Timeout
                                    ? fmt::format(
                                        "Could not resolve {}: no name server answered in time.", self->m_request.host)
                                    : fmt::format("Could not resolve {}.", self->m_request.host));
                        self->connect_to(*answer);
                    });
                });
        }

        // The addresses judged are the ones connected to: a local one only where the
        // user let the host lead there, or named it so in the question they answered.
        void connect_to(std::vector<std::string> const& addresses)
        {
            auto const& host = m_request.host;
            // A host spelled as what it is (a local address, "localhost") was asked as
            // that, so the user's yes covers where it leads.
            boost::system::error_code literal_error;
            auto const literal = asio::ip::make_address(bare_host(host), literal_error);
            bool const named_local
                = is_loopback_host(host) || (!literal_error && is_local_address(literal.to_string()));
            bool const local_allowed = m_listener->may_be_local(host) || (m_asked && named_local);
            std::vector<tcp::endpoint> endpoints;
            std::string refused;
            for (auto const& text : addresses) {
                boost::system::error_code error;
                auto address = asio::ip::make_address(text, error);
                if (error)
                    continue;
                if (address.is_v6() && address.to_v6().is_v4_mapped())
                    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
                if (!local_allowed && is_local_address(address.to_string())) {
                    if (refused.empty())
                        refused = address.to_string();
                    continue;
                }
                endpoints.emplace_back(address, m_request.port);
            }
            if (endpoints.empty() && !refused.empty())
                return refuse(403, "Forbidden",
                    fmt::format("The command sandbox refused {}: it resolved to {}, an address of this machine or "
                                "a network beside it, which commands reach only for names listed in the "
                                "loopbackNames setting while loopbackServers is on.",
                        host, refused));
            asio::async_connect(m_upstream, endpoints,
                [self = shared_from_this()](boost::system::error_code error, tcp::endpoint const&) {
                    if (self->m_closed)
                        return;
                    if (error)
                        return self->refuse(502, "Bad Gateway",
                            fmt::format("Could not connect to {}: {}", self->m_request.host, error.message()));
                    self->connected();
                });
        }

        void connected()
        {
            m_through = true;
            m_listener->release(std::exchange(m_hold, 0));
            if (m_request.tunnel) {
                auto reply = std::make_shared<std::string>("HTTP/1.1 200 Connection established\r\n\r\n");
                asio::async_write(m_client, asio::buffer(*reply),
                    [self = shared_from_this(), reply](boost::system::error_code error, size_t) {
                        if (error)
                            return self->close();
                        self->send_leftover();
                    });
                return;
            }
            auto head = std::make_shared<std::string>(std::move(m_request.forward));
            asio::async_write(m_upstream, asio::buffer(*head),
                [self = shared_from_this(), head](boost::system::error_code error, size_t) {
                    if (error)
                        return self->close();
                    self->m_left = self->m_request.length;
                    self->send_body();
                    self->read_answer_head();
                });
        }

        // What the client sent after its CONNECT, then the two directions.
        void send_leftover()
        {
            auto leftover
                = std::make_shared<std::string>(asio::buffers_begin(m_head.data()), asio::buffers_end(m_head.data()));
            m_head.consume(m_head.size());
            asio::async_write(m_upstream, asio::buffer(*leftover),
                [self = shared_from_this(), leftover](boost::system::error_code error, size_t) {
                    if (error)
                        return self->close();
                    self->pipe(self->m_client, self->m_upstream, self->m_up);
                    self->pipe(self->m_upstream, self->m_client, self->m_down);
                });
        }

        // The request's body, and not a byte past it: what follows would be another
        // request, which must come on a connection of its own.
        void send_body()
        {
            if (m_body_done || m_finishing || m_request.framing == BodyFraming::None)
                return;
            if (m_head.size() > 0) {
                std::string bytes(asio::buffers_begin(m_head.data()), asio::buffers_end(m_head.data()));
                m_head.consume(m_head.size());
                return send_body_piece(std::move(bytes));
            }
            m_reading_client = true;
            m_client.async_read_some(
                asio::buffer(m_up), [self = shared_from_this()](boost::system::error_code error, size_t size) {
                    self->m_reading_client = false;
                    if (error)
                        return self->close();
                    // The answer ended before the body: what is left of it is dropped.
                    if (self->m_finishing)
                        return self->drain();
                    self->send_body_piece(std::string(self->m_up.data(), size));
                });
        }

        void send_body_piece(std::string bytes)
        {
            size_t part = 0;
            if (m_request.framing == BodyFraming::Length) {
                part = static_cast<size_t>(std::min<uint64_t>(m_left, bytes.size()));
                m_left -= part;
                m_body_done = m_left == 0;
            } else {
                part = m_chunks.feed(bytes);
                if (m_chunks.failed())
                    return close();
                m_body_done = m_chunks.done();
            }
            bytes.resize(part);
            auto piece = std::make_shared<std::string>(std::move(bytes));
            asio::async_write(m_upstream, asio::buffer(*piece),
                [self = shared_from_this(), piece](boost::system::error_code error, size_t) {
                    // Once the answer is whole, the host's side is closed and the
                    // command's is drained: the write's end changes nothing.
                    if (self->m_finishing)
                        return;
                    if (error)
                        return self->close();
                    self->send_body();
                });
        }

        // Each head of the answer (1xx ones first) goes on with "Connection: close";
        // then the rest of the answer until the host ends it.
        void read_answer_head()
        {
            asio::async_read_until(m_upstream, m_answer, "\r\n\r\n",
                [self = shared_from_this()](boost::system::error_code error, size_t size) {
                    if (self->m_closed)
                        return;
                    if (error)
                        return self->m_answered
                            ? self->close()
                            : self->refuse(502, "Bad Gateway",
                                fmt::format("{} sent no answer the proxy could read.", self->m_request.host));
                    std::string head(
                        asio::buffers_begin(self->m_answer.data()), asio::buffers_begin(self->m_answer.data()) + size);
                    self->m_answer.consume(size);
                    auto answer = closing_answer_head(head, self->m_request.head_only);
                    if (!answer)
                        return self->m_answered
                            ? self->close()
                            : self->refuse(502, "Bad Gateway",
                                fmt::format("{} sent no answer the proxy could read.", self->m_request.host));
                    self->m_answered = true;
                    auto text = std::make_shared<std::string>(std::move(answer->head));
                    bool const interim = answer->status < 200;
                    self->m_answer_framing = answer->framing;
                    self->m_answer_left = answer->length;
                    self->m_answer_until_close = answer->until_close;
                    asio::async_write(self->m_client, asio::buffer(*text),
                        [self, text, interim](boost::system::error_code write_error, size_t) {
                            if (write_error)
                                return self->close();
                            if (interim)
                                return self->read_answer_head();
                            self->send_answer_body();
                        });
                });
        }

        // The answer's body as its head framed it; the connection ends with it, so a
        // further request of the command's comes on a connection of its own.
        void send_answer_body()
        {
            if ((m_answer_framing == BodyFraming::None && !m_answer_until_close)
                || (m_answer_framing == BodyFraming::Length && m_answer_left == 0))
                return finish();
            if (m_answer.size() > 0) {
                std::string bytes(asio::buffers_begin(m_answer.data()), asio::buffers_end(m_answer.data()));
                m_answer.consume(m_answer.size());
                return send_answer_piece(std::move(bytes));
            }
            m_upstream.async_read_some(
                asio::buffer(m_down), [self = shared_from_this()](boost::system::error_code error, size_t size) {
                    if (error)
                        return self->m_answer_until_close ? self->finish() : self->close();
                    self->send_answer_piece(std::string(self->m_down.data(), size));
                });
        }

        void send_answer_piece(std::string bytes)
        {
            bool last = false;
            if (m_answer_framing == BodyFraming::Length) {
                auto const part = static_cast<size_t>(std::min<uint64_t>(m_answer_left, bytes.size()));
                m_answer_left -= part;
                bytes.resize(part);
                last = m_answer_left == 0;
            } else if (m_answer_framing == BodyFraming::Chunked) {
                bytes.resize(m_answer_chunks.feed(bytes));
                last = m_answer_chunks.done() || m_answer_chunks.failed();
            }
            auto piece = std::make_shared<std::string>(std::move(bytes));
            asio::async_write(m_client, asio::buffer(*piece),
                [self = shared_from_this(), piece, last](boost::system::error_code error, size_t) {
                    if (error)
                        return self->close();
                    if (last)
                        return self->finish();
                    self->send_answer_body();
                });
        }

        // The answer is whole: the host's side ends, and the command's once it has read
        // the answer and closed. What the command sent meanwhile is read and dropped, as
        // a close with unread bytes would reset the connection and could take the
        // answer's end with it; the head deadline bounds the wait.
        void finish()
        {
            m_finishing = true;
            boost::system::error_code ignored;
            m_upstream.close(ignored);
            m_client.shutdown(tcp::socket::shutdown_send, ignored);
            m_deadline = m_listener->clock.start_timer(ProxyListener::HEAD_DEADLINE, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    asio::post(self->m_strand, [self] { self->close(); });
            });
            // A read of the body still on its way goes on to the drain itself.
            if (!m_reading_client)
                drain();
        }

        void drain()
        {
            m_client.async_read_some(
                asio::buffer(m_up), [self = shared_from_this()](boost::system::error_code error, size_t) {
                    if (error)
                        return self->close();
                    self->drain();
                });
        }

        void pipe(tcp::socket& from, tcp::socket& to, std::array<char, PIPE_CHUNK>& buffer)
        {
            from.async_read_some(asio::buffer(buffer),
                [self = shared_from_this(), &from, &to, &buffer](boost::system::error_code error, size_t size) {
                    if (error) {
                        boost::system::error_code ignored;
                        to.shutdown(tcp::socket::shutdown_send, ignored);
                        if (++self->m_directions_done == 2)
                            self->close();
                        return;
                    }
                    asio::async_write(to, asio::buffer(buffer.data(), size),
                        [self, &from, &to, &buffer](boost::system::error_code write_error, size_t) {
                            if (write_error)
                                return self->close();
                            self->pipe(from, to, buffer);
                        });
                });
        }

        void refuse(int status, std::string_view reason, std::string const& text)
        {
            if (m_closed)
                return;
            auto reply = std::make_shared<std::string>(fmt::format(
                "HTTP/1.1 {} {}\r\n{}Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
                "close\r\n\r\n{}\n",
                status, reason, status == 407 ? "Proxy-Authenticate: Basic realm=\"command sandbox\"\r\n" : "",
                text.size() + 1, text));
            asio::async_write(m_client, asio::buffer(*reply),
                [self = shared_from_this(), reply](boost::system::error_code, size_t) { self->close(); });
        }

        void close()
        {
            m_closed = true;
            m_deadline.reset();
            m_look_up.cancel();
            if (m_hold)
                m_listener->release(std::exchange(m_hold, 0));
            boost::system::error_code ignored;
            m_client.close(ignored);
            m_upstream.close(ignored);
        }

        asio::any_io_executor m_strand;
        tcp::socket m_client;
        tcp::socket m_upstream;
        http::LookUpHandle m_look_up;
        asio::streambuf m_head;
        asio::streambuf m_answer;
        std::shared_ptr<ProxyListener::State> m_listener;
        std::unique_ptr<Timer> m_deadline;
        ProxyRequest m_request;
        uint64_t m_left = 0;
        ChunkedBodyEnd m_chunks;
        BodyFraming m_answer_framing = BodyFraming::None;
        uint64_t m_answer_left = 0;
        bool m_answer_until_close = false;
        ChunkedBodyEnd m_answer_chunks;
        std::array<char, PIPE_CHUNK> m_up {};
        std::array<char, PIPE_CHUNK> m_down {};
        int m_directions_done = 0;
        // The connection's end in the listener's list, while it has not reached its host.
        uint64_t m_hold = 0;
        bool m_head_read = false;
        // The user answered a question naming the host as the request spelled it.
        bool m_asked = false;
        bool m_body_done = false;
        // A read of the request's body from the command is on its way.
        bool m_reading_client = false;
        // The answer is whole: the connection is ending.
        bool m_finishing = false;
        bool m_answered = false;
        // Its host is reached: the bytes flow.
        bool m_through = false;
        bool m_closed = false;
    };

} // namespace

// Every connection accepted counts, from its accept, whether or not it ever sends a
// request: one past the command's share, or past every command's budget, is closed at
// once.
void ProxyListener::State::admit(tcp::socket socket, asio::any_io_executor strand)
{
    // Connections taken from elsewhere are admitted on strands of their own, side by side:
    // the place in the share is taken in one step with the check, as the budget's is.
    auto const share = ProxyListener::command_share();
    auto open = connections.load();
    do {
        if (open >= share)
            return;
    } while (!connections.compare_exchange_weak(open, open + 1));
    if (!reserve_connection()) {
        --connections;
        return;
    }
    std::make_shared<Connection>(std::move(socket), shared_from_this(), strand)->start();
}

void ProxyListener::State::accept()
{
    auto strand = make_strand_executor(runtime);
    acceptor.async_accept(
        strand, [self = shared_from_this(), strand](boost::system::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted || !self->acceptor.is_open())
                return;
            if (shortage(error)) {
                // The connection waits in the queue until a descriptor is free again.
                return asio::post(self->executor, [self] {
                    if (!self->acceptor.is_open())
                        return;
                    std::weak_ptr<State> weak = self;
                    self->rest = self->clock.start_timer(ACCEPT_REST, [weak] {
                        if (auto state = weak.lock())
                            asio::post(state->executor, [state] {
                                if (state->acceptor.is_open())
                                    state->accept();
                            });
                    });
                });
            }
            if (!error)
                self->admit(std::move(socket), strand);
            self->accept();
        });
}

ErrorOr<std::shared_ptr<ProxyListener>> ProxyListener::open(Runtime& runtime, HostDecision decide, ProxyOptions options)
{
    tcp::acceptor acceptor(worker_executor(runtime));
    auto error = open_listening(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (error)
        return std::unexpected(Error::from_errno("proxy listener", error.value()));
    return serve(runtime, UniqueFd(acceptor.release()), std::move(decide), std::move(options));
}

ErrorOr<std::shared_ptr<ProxyListener>> ProxyListener::serve(
    Runtime& runtime, UniqueFd listening, HostDecision decide, ProxyOptions options)
{
    auto state = std::make_shared<State>(runtime, std::move(decide), std::move(options));
    sockaddr_storage address {};
    socklen_t size = sizeof address;
    if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return std::unexpected(Error::from_errno("proxy listener", errno));
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        return std::unexpected(Error::from("proxy listener: not a TCP socket", ErrorKind::InvalidInput));
    boost::system::error_code error;
    state->acceptor.assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), listening.get(), error);
    if (error)
        return std::unexpected(Error::from_errno("proxy listener", error.value()));
    (void)listening.release();
    auto const local = state->acceptor.local_endpoint(error);
    if (error)
        return std::unexpected(Error::from_errno("proxy listener", error.value()));
    auto const host
        = local.address().is_v6() ? fmt::format("[{}]", local.address().to_string()) : local.address().to_string();
    state->address = fmt::format("{}:{}", host, local.port());
    asio::post(state->executor, [state] { state->accept(); });
    return std::shared_ptr<ProxyListener>(new ProxyListener(std::move(state), local.port()));
}

void ProxyListener::take(UniqueFd connection)
{
    auto strand = make_strand_executor(m_state->runtime);
    asio::post(strand, [state = m_state, strand, fd = std::make_shared<UniqueFd>(std::move(connection))] {
        sockaddr_storage address {};
        socklen_t size = sizeof address;
        if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&address), &size) != 0
            || (address.ss_family != AF_INET && address.ss_family != AF_INET6))
            return;
        tcp::socket socket(strand);
        boost::system::error_code error;
        socket.assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd->get(), error);
        if (error)
            return;
        (void)fd->release();
        state->admit(std::move(socket), strand);
    });
}

std::string ProxyListener::url() const { return fmt::format("http://{}@{}", m_state->credential, m_state->address); }

ProxyListener::ProxyListener(std::shared_ptr<State> state, uint16_t port)
    : m_state(std::move(state))
    , m_port(port)
{
}

ProxyListener::~ProxyListener()
{
    asio::post(m_state->executor, [state = m_state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        state->rest.reset();
    });
    m_state->end_pending();
}

} // namespace zephrin::agent::sandbox
