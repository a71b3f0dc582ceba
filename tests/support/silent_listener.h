#pragma once

#include "base/files/fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace zephrin::test_support {

// A loopback port that takes connections and never answers: the kernel completes each
// connection into the backlog and nothing ever reads or writes it.
class SilentListener {
public:
    static std::optional<SilentListener> start()
    {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return std::nullopt;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 64) != 0
            || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return std::nullopt;
        return SilentListener(std::move(fd), ntohs(address.sin_port));
    }

    std::string url(std::string const& path = "") const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    SilentListener(UniqueFd fd, int port)
        : m_fd(std::move(fd))
        , m_port(port)
    {
    }

    UniqueFd m_fd;
    int m_port = 0;
};

} // namespace zephrin::test_support
