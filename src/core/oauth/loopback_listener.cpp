/*
 * Listens on a loopback TCP port and turns the first HTTP request with a usable target into a URL
 * for the callback. start() binds and listens before it returns, then posts accept_next() to a
 * strand; accept_next() re-arms itself for further connections while read_head() collects bytes
 * and answer() replies. Pending handlers hold shared pointers to the objects they touch, which
 * keeps those alive between steps. Whoever flips m_done first, cancel() or answer(), decides
 * whether the callback runs.
 */
#include "core/oauth/loopback_listener.h"

#include "base/async/runtime_asio.h"
#include "base/files/atomic_file.h"

#include <arpa/inet.h>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zephrin::oauth {

namespace {

    // A redirect's request head is small; anything larger is not one.
    constexpr size_t MAX_REQUEST_HEAD = 16 * 1024;
    // Covers the whole head, not each read: read_head() sets the timer once and later reads do not
    // extend it.
    constexpr int CLIENT_READ_TIMEOUT_MS = 5000;

} // namespace

// Cuts out the text between the first two spaces of the first line: in "GET /cb HTTP/1.1" they are
// at 3 and 7, so three characters from index 4 give "/cb". The method is not checked, and a target
// that does not start with a slash, such as "*" or a full URL, gives nothing.
std::optional<std::string> request_target(std::string_view head)
{
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return std::nullopt;
    size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/"))
        return std::nullopt;
    std::string_view target = line.substr(first + 1, second - first - 1);
    if (target.empty() || target.front() != '/')
        return std::nullopt;
    return std::string(target);
}

struct LoopbackListener::Io {
    explicit Io(boost::asio::any_io_executor strand)
        : strand(strand)
        , acceptor(strand)
    {
    }
    boost::asio::any_io_executor strand;
    boost::asio::ip::tcp::acceptor acceptor;
};

// One connection, read until its request head is complete, it ends, or its time runs out.
struct LoopbackListener::Client {
    explicit Client(boost::asio::any_io_executor const& strand)
        : socket(strand)
        , deadline(strand)
    {
    }
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer deadline;
    std::string head;
    std::array<char, 2048> buffer {};
    // Kept here because async_write only refers to these bytes until it finishes.
    std::string response;
};

ErrorOr<std::shared_ptr<LoopbackListener>> LoopbackListener::start(
    Runtime& runtime, uint16_t port, std::string response_page, OnRedirect on_redirect)
{
    std::shared_ptr<LoopbackListener> listener(new LoopbackListener);
    listener->m_page = std::move(response_page);
    listener->m_on_redirect = std::move(on_redirect);
    listener->m_io = std::make_unique<Io>(make_strand_executor(runtime));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return make_error("Cannot open the sign-in listener: " + os_error_text(errno));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        int saved = errno;
        ::close(fd);
        return make_error(fmt::format("Cannot listen on 127.0.0.1:{}: {}", port, os_error_text(saved)));
    }
    // With port 0 the system picks the port, so the real number is read back from the socket.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    listener->m_port = ntohs(address.sin_port);
    boost::system::error_code error;
    listener->m_io->acceptor.assign(boost::asio::ip::tcp::v4(), fd, error);
    // When assign() fails the descriptor is still ours to close; once it succeeds the acceptor
    // owns it and m_socket is only a copy for cancel().
    if (error) {
        ::close(fd);
        return make_error("Cannot open the sign-in listener: " + error.message());
    }
    listener->m_socket = fd;
    boost::asio::post(listener->m_io->strand, [listener] { listener->accept_next(); });
    return listener;
}

LoopbackListener::~LoopbackListener() = default;

void LoopbackListener::cancel()
{
    // Only the first of cancel() and a delivered redirect gets past this flag. It also keeps
    // shutdown() off the descriptor number once answer() has closed the acceptor, when that number
    // may belong to something else.
    if (m_done.exchange(true))
        return;
    // Stops listening now, not when the strand next runs: once the sign-in is
    // cancelled, nothing may still connect to the port.
    ::shutdown(m_socket, SHUT_RDWR);
    boost::asio::post(m_io->strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->m_io->acceptor.close(ignored);
    });
}

void LoopbackListener::accept_next()
{
    if (m_done)
        return;
    auto client = std::make_shared<Client>(m_io->strand);
    m_io->acceptor.async_accept(client->socket, [self = shared_from_this(), client](boost::system::error_code error) {
        // The shutdown() in cancel() can end the pending accept with an error; the flag is already
        // set by then, so the loop stops here instead of re-arming.
        if (self->m_done)
            return;
        if (error) {
            // A failed accept (no descriptors left, a reset connection) does not end the wait.
            if (error != boost::asio::error::operation_aborted && error != boost::asio::error::bad_descriptor)
                self->accept_next();
            return;
        }
        self->read_head(client);
        self->accept_next();
    });
}

void LoopbackListener::read_head(std::shared_ptr<Client> client)
{
    client->deadline.expires_after(std::chrono::milliseconds(CLIENT_READ_TIMEOUT_MS));
    // Expiry only cancels the pending read. That read then completes with an error and goes on to
    // answer(), the same way as for a client that hangs up.
    client->deadline.async_wait([client](boost::system::error_code error) {
        if (!error) {
            boost::system::error_code ignored;
            client->socket.cancel(ignored);
        }
    });
    struct Reader {
        std::shared_ptr<LoopbackListener> self;
        std::shared_ptr<Client> client;
        void operator()(boost::system::error_code error, size_t n)
        {
            if (!error)
                client->head.append(client->buffer.data(), n);
            // Searching the whole head, not just the new bytes, finds a blank line split over two
            // reads. At the size limit the head counts as complete too, and answer() judges what
            // has come.
            bool complete
                = client->head.find("\r\n\r\n") != std::string::npos || client->head.size() >= MAX_REQUEST_HEAD;
            if (error || complete) {
                client->deadline.cancel();
                self->answer(client);
                return;
            }
            client->socket.async_read_some(boost::asio::buffer(client->buffer), Reader { self, client });
        }
    };
    client->socket.async_read_some(boost::asio::buffer(client->buffer), Reader { shared_from_this(), client });
}

void LoopbackListener::answer(std::shared_ptr<Client> client)
{
    auto target = request_target(client->head);
    client->response = target
        ? fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                      "{}\r\nConnection: close\r\n\r\n{}",
            m_page.size(), m_page)
        : std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The write's result is ignored: the redirect counts once its head has been read, even if the
    // browser closed before the page arrived.
    boost::asio::async_write(client->socket, boost::asio::buffer(client->response),
        [self = shared_from_this(), client, target](boost::system::error_code, size_t) {
            boost::system::error_code ignored;
            client->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            client->socket.close(ignored);
            // A stray request that is not HTTP (a port scan, a health check) does not end the wait.
            if (!target || self->m_done.exchange(true))
                return;
            self->m_io->acceptor.close(ignored);
            self->m_on_redirect(self->m_port, fmt::format("http://localhost:{}{}", self->m_port, *target));
        });
}

} // namespace zephrin::oauth
