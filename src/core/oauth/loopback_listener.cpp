#include "core/oauth/loopback_listener.h"

#include "base/atomic_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zephrin::oauth {

namespace {

    // A redirect's request head is small; anything larger is not one.
    constexpr size_t MAX_REQUEST_HEAD = 16 * 1024;
    constexpr int CLIENT_READ_TIMEOUT_MS = 5000;

} // namespace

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

ErrorOr<std::shared_ptr<LoopbackListener>> LoopbackListener::start(
    uint16_t port, std::string response_page, OnRedirect on_redirect)
{
    std::shared_ptr<LoopbackListener> listener(new LoopbackListener);
    listener->m_page = std::move(response_page);
    listener->m_on_redirect = std::move(on_redirect);
    listener->m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener->m_socket < 0)
        return make_error("Cannot open the sign-in listener: " + os_error_text(errno));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener->m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener->m_socket, 4) != 0)
        return make_error(fmt::format("Cannot listen on 127.0.0.1:{}: {}", port, os_error_text(errno)));
    socklen_t length = sizeof address;
    ::getsockname(listener->m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    listener->m_port = ntohs(address.sin_port);
    listener->m_wake = ::eventfd(0, EFD_CLOEXEC);
    if (listener->m_wake < 0)
        return make_error("Cannot open the sign-in listener: " + os_error_text(errno));
    std::thread([listener] { listener->serve(); }).detach();
    return listener;
}

LoopbackListener::~LoopbackListener()
{
    if (m_socket >= 0)
        ::close(m_socket);
    if (m_wake >= 0)
        ::close(m_wake);
}

void LoopbackListener::cancel()
{
    m_done = true;
    // Stops listening now, not when the serving thread next wakes: once the sign-in is
    // cancelled, nothing may still connect to the port.
    ::shutdown(m_socket, SHUT_RDWR);
    uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
}

void LoopbackListener::serve()
{
    while (!m_done) {
        pollfd waits[2] = { { m_socket, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waits[1].revents || m_done)
            return;
        int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::string head;
        char buffer[2048];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_REQUEST_HEAD) {
            pollfd readable { client, POLLIN, 0 };
            if (::poll(&readable, 1, CLIENT_READ_TIMEOUT_MS) <= 0)
                break;
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0)
                break;
            head.append(buffer, static_cast<size_t>(n));
        }
        auto target = request_target(head);
        std::string response = target
            ? fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                          "{}\r\nConnection: close\r\n\r\n{}",
                m_page.size(), m_page)
            : std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(client);
        // A stray request that is not HTTP (a port scan, a health check) does not end the wait.
        if (!target)
            continue;
        m_done = true;
        m_on_redirect(m_port, fmt::format("http://localhost:{}{}", m_port, *target));
        return;
    }
}

} // namespace zephrin::oauth
