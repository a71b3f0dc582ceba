#pragma once

#include "base/process.h"

#include <chrono>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace zephrin::testing {

// The loopback server of tests/base/http_client_server.py, run for one test. Its
// process group is killed when the object goes.
class TestHttpServer {
public:
    // Empty when the server could not start; `error()` says why.
    static std::optional<TestHttpServer> start(std::vector<std::string> arguments = {})
    {
        process::SpawnOptions options;
        // Debian's interpreter directly: a version manager's shim costs a second a start.
        options.program = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        options.arguments = { ZEPHRIN_SOURCE_DIR "/tests/base/http_client_server.py" };
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.stderr_stream = process::Stream::Inherit;
        auto child = process::Child::spawn(options);
        if (!child)
            return std::nullopt;
        std::string line;
        pollfd ready { child->stdout_fd(), POLLIN, 0 };
        while (line.find('\n') == std::string::npos) {
            if (::poll(&ready, 1, 10000) <= 0)
                return std::nullopt;
            char buffer[64];
            ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            line.append(buffer, static_cast<size_t>(n));
        }
        TestHttpServer server;
        server.m_port = std::stoi(line);
        server.m_child.emplace(std::move(*child));
        return server;
    }

    int port() const { return m_port; }
    std::string url(
        std::string const& path, std::string const& host = "127.0.0.1", std::string const& scheme = "http") const
    {
        return scheme + "://" + host + ":" + std::to_string(m_port) + path;
    }

private:
    TestHttpServer() = default;
    int m_port = 0;
    std::optional<process::Child> m_child;
};

} // namespace zephrin::testing
