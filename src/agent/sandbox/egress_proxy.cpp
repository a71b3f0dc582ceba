#include "agent/sandbox/egress_proxy.h"

#include "base/async/runtime_asio.h"
#include "base/http/http_async.h"
#include "base/text/ascii.h"
#include "base/text/base64.h"
#include "base/text/random.h"

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <fmt/format.h>
#include <mutex>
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

    bool valid_host(std::string_view host)
    {
        if (host.empty() || host.size() > 253)
            return false;
        if (host.front() == '[')
            return host.back() == ']' && host.size() > 2
                && host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.")
                == std::string_view::npos;
        return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_")
            == std::string_view::npos;
    }

    // "host:port" or "[v6]:port"; the port defaults when missing.
    bool split_authority(std::string_view authority, uint16_t default_port, std::string& host, uint16_t& port)
    {
        port = default_port;
        std::string_view host_part = authority;
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos
            && (authority.front() != '[' || authority[colon - 1] == ']')) {
            host_part = authority.substr(0, colon);
            auto digits = authority.substr(colon + 1);
            unsigned value = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
                return false;
            port = static_cast<uint16_t>(value);
        }
        if (!valid_host(host_part))
            return false;
        host = ascii::to_lower(host_part);
        return true;
    }

    std::string bare_host(std::string const& host)
    {
        return host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    }

} // namespace

bool is_loopback_host(std::string_view host)
{
    auto lower = ascii::to_lower(host);
    if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']')
        lower = lower.substr(1, lower.size() - 2);
    if (lower == "localhost" || lower.ends_with(".localhost") || lower == "::1")
        return true;
    boost::system::error_code error;
    auto address = asio::ip::make_address(lower, error);
    return !error && address.is_loopback();
}

struct ProxyListener::State : std::enable_shared_from_this<ProxyListener::State> {
    State(asio::any_io_executor executor, HostDecision decide, bool loopback)
        : executor(executor)
        , acceptor(executor)
        , decide(std::move(decide))
        , loopback(loopback)
    {
    }

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    HostDecision decide;
    bool loopback;
    Runtime* runtime = nullptr;
    // "sandbox:<hex>", and what a request's Proxy-Authorization must say.
    std::string credential = "sandbox:" + random_hex(16);
    std::string authorization = "basic " + base64_encode(credential);
    std::atomic<size_t> connections { 0 };

    void accept();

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

    // One client connection: its request head read, its host decided, the upstream
    // connection made and then bytes copied both ways until either side ends.
    class Connection : public std::enable_shared_from_this<Connection> {
    public:
        Connection(tcp::socket client, std::shared_ptr<ProxyListener::State> listener, asio::any_io_executor strand)
            : m_strand(strand)
            , m_client(std::move(client))
            , m_upstream(strand)
            , m_head(HEAD_LIMIT)
            , m_listener(std::move(listener))
        {
            ++m_listener->connections;
        }
        ~Connection() { --m_listener->connections; }

        void start()
        {
            asio::async_read_until(m_client, m_head, "\r\n\r\n",
                [self = shared_from_this()](boost::system::error_code error, size_t size) {
                    if (error)
                        return self->close();
                    self->on_head(size);
                });
        }

    private:
        void on_head(size_t size)
        {
            std::string head(asio::buffers_begin(m_head.data()), asio::buffers_begin(m_head.data()) + size);
            m_head.consume(size);
            auto line_end = head.find("\r\n");
            std::string_view line(head.data(), line_end);
            auto first = line.find(' ');
            auto last = line.rfind(' ');
            if (first == std::string_view::npos || last == first)
                return refuse(400, "Bad Request", "The proxy could not read the request.");
            auto method = line.substr(0, first);
            auto target = line.substr(first + 1, last - first - 1);
            auto version = line.substr(last + 1);
            if (!version.starts_with("HTTP/1."))
                return refuse(400, "Bad Request", "The proxy could not read the request.");

            if (!carries_credential(std::string_view(head).substr(line_end + 2)))
                return refuse(407, "Proxy Authentication Required",
                    "The command sandbox refused a request without this command's proxy credential (use the "
                    "address in $HTTPS_PROXY as it is).");

            if (method == "CONNECT") {
                m_tunnel = true;
                if (!split_authority(target, 443, m_host, m_port))
                    return refuse(400, "Bad Request", "The proxy could not read the host.");
            } else {
                if (!ascii::to_lower(target.substr(0, 7)).starts_with("http://"))
                    return refuse(400, "Bad Request",
                        "The proxy takes http:// addresses in absolute form, and CONNECT for anything else.");
                auto rest = target.substr(7);
                auto slash = rest.find_first_of("/?#");
                auto authority = rest.substr(0, slash);
                if (auto at = authority.rfind('@'); at != std::string_view::npos)
                    authority = authority.substr(at + 1);
                if (!split_authority(authority, 80, m_host, m_port))
                    return refuse(400, "Bad Request", "The proxy could not read the host.");
                std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
                if (path.front() != '/')
                    path.insert(0, "/");
                m_forward = fmt::format("{} {} {}\r\n", method, path, version);
                // The rest of the head, without what spoke to the proxy or keeps the
                // connection for another request, which would name no host of its own.
                std::string_view headers(head);
                headers.remove_prefix(line_end + 2);
                while (!headers.empty()) {
                    auto end = headers.find("\r\n");
                    auto header = headers.substr(0, end);
                    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
                    if (header.empty())
                        break;
                    auto name = ascii::to_lower(header.substr(0, header.find(':')));
                    if (name.starts_with("proxy-") || name == "connection" || name == "keep-alive")
                        continue;
                    m_forward += header;
                    m_forward += "\r\n";
                }
                m_forward += "Connection: close\r\n\r\n";
            }

            m_hold = m_listener->hold([weak = weak_from_this()] {
                if (auto self = weak.lock())
                    asio::post(self->m_strand, [self] {
                        if (!self->m_through)
                            self->close();
                    });
            });
            watch_client();

            // The user's own loopback servers, when the settings let commands reach them; else
            // loopback is asked like any other host.
            if (m_listener->loopback && is_loopback_host(m_host))
                return resolve();
            m_listener->decide(m_host, [self = shared_from_this()](bool allowed) {
                asio::post(self->m_strand, [self, allowed] {
                    if (!allowed)
                        return self->refuse(403, "Forbidden",
                            fmt::format(
                                "The command sandbox refused {}: the user did not allow this host.", self->m_host));
                    self->resolve();
                });
            });
        }

        bool carries_credential(std::string_view headers) const
        {
            while (!headers.empty()) {
                auto end = headers.find("\r\n");
                auto header = headers.substr(0, end);
                headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
                auto colon = header.find(':');
                if (colon == std::string_view::npos
                    || ascii::to_lower(header.substr(0, colon)) != "proxy-authorization")
                    continue;
                auto value = header.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                    value.remove_suffix(1);
                auto scheme = ascii::to_lower(value.substr(0, 6));
                return scheme == "basic " && value.substr(6) == m_listener->authorization.substr(6);
            }
            return false;
        }

        // A client that hangs up before its host is reached (a command that gave up, or
        // ended) ends its look-up and connect at once. Data it sends meanwhile stays
        // queued for the tunnel.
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
        // holds no thread and keeps no other host's connection waiting behind it.
        void resolve()
        {
            if (m_closed)
                return;
            auto const host = bare_host(m_host);
            boost::system::error_code error;
            auto const address = asio::ip::make_address(host, error);
            if (!error)
                return connect_to({ address.to_string() });
            if (is_loopback_host(host))
                return connect_to({ "127.0.0.1", "::1" });
            auto& runtime = *m_listener->runtime;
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
                                        "Could not resolve {}: no name server answered in time.", self->m_host)
                                    : fmt::format("Could not resolve {}.", self->m_host));
                        self->connect_to(*answer);
                    });
                });
        }

        void connect_to(std::vector<std::string> const& addresses)
        {
            std::vector<tcp::endpoint> endpoints;
            for (auto const& text : addresses) {
                boost::system::error_code error;
                auto address = asio::ip::make_address(text, error);
                if (!error)
                    endpoints.emplace_back(address, m_port);
            }
            asio::async_connect(m_upstream, endpoints,
                [self = shared_from_this()](boost::system::error_code error, tcp::endpoint const&) {
                    if (self->m_closed)
                        return;
                    if (error)
                        return self->refuse(502, "Bad Gateway",
                            fmt::format("Could not connect to {}: {}", self->m_host, error.message()));
                    self->connected();
                });
        }

        void connected()
        {
            m_through = true;
            m_listener->release(std::exchange(m_hold, 0));
            if (m_tunnel) {
                auto reply = std::make_shared<std::string>("HTTP/1.1 200 Connection established\r\n\r\n");
                asio::async_write(m_client, asio::buffer(*reply),
                    [self = shared_from_this(), reply](boost::system::error_code error, size_t) {
                        if (error)
                            return self->close();
                        self->send_leftover();
                    });
                return;
            }
            auto head = std::make_shared<std::string>(std::move(m_forward));
            asio::async_write(m_upstream, asio::buffer(*head),
                [self = shared_from_this(), head](boost::system::error_code error, size_t) {
                    if (error)
                        return self->close();
                    self->send_leftover();
                });
        }

        // What the client sent after its head, then the two directions.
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
        std::shared_ptr<ProxyListener::State> m_listener;
        std::string m_host;
        uint16_t m_port = 0;
        bool m_tunnel = false;
        std::string m_forward;
        std::array<char, PIPE_CHUNK> m_up {};
        std::array<char, PIPE_CHUNK> m_down {};
        int m_directions_done = 0;
        // The connection's end in the listener's list, while it has not reached its host.
        uint64_t m_hold = 0;
        // Its host is reached: the bytes flow.
        bool m_through = false;
        bool m_closed = false;
    };

} // namespace

void ProxyListener::State::accept()
{
    auto strand = make_strand_executor(*runtime);
    acceptor.async_accept(
        strand, [self = shared_from_this(), strand](boost::system::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted || !self->acceptor.is_open())
                return;
            if (!error)
                std::make_shared<Connection>(std::move(socket), self, strand)->start();
            self->accept();
        });
}

ErrorOr<std::shared_ptr<ProxyListener>> ProxyListener::open(Runtime& runtime, HostDecision decide, bool loopback)
{
    auto state = std::make_shared<State>(make_strand_executor(runtime), std::move(decide), loopback);
    state->runtime = &runtime;
    auto error = open_listening(state->acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (error)
        return std::unexpected(Error::from_errno("proxy listener", error.value()));
    auto port = state->acceptor.local_endpoint(error).port();
    if (error)
        return std::unexpected(Error::from_errno("proxy listener", error.value()));
    asio::post(state->executor, [state] { state->accept(); });
    return std::shared_ptr<ProxyListener>(new ProxyListener(std::move(state), port));
}

void ProxyListener::take(UniqueFd connection)
{
    auto strand = make_strand_executor(*m_state->runtime);
    asio::post(strand, [state = m_state, strand, fd = std::make_shared<UniqueFd>(std::move(connection))] {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        tcp::socket socket(strand);
        boost::system::error_code error;
        socket.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd->get(), error);
        if (error)
            return;
        static_cast<void>(fd->release());
        std::make_shared<Connection>(std::move(socket), state, strand)->start();
    });
}

std::string ProxyListener::url() const { return fmt::format("http://{}@127.0.0.1:{}", m_state->credential, m_port); }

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
    });
    m_state->end_pending();
}

} // namespace zephrin::agent::sandbox
