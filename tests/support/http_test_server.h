#pragma once

#include "base/process/process.h"
#include "support/child_run.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace zephrin::test_support {

// The loopback server of tests/support/http_test_server.py, run for one test. Its
// process group is killed when the object goes.
class TestHttpServer {
public:
    // Empty when the server could not start.
    static std::optional<TestHttpServer> start(std::vector<std::string> arguments = {})
    {
        return start_script(ZEPHRIN_SOURCE_DIR "/tests/support/http_test_server.py", std::move(arguments));
    }

    // Any Python server that prints its port on its first line of output.
    static std::optional<TestHttpServer> start_script(std::string script, std::vector<std::string> arguments = {})
    {
        process::SpawnOptions options;
        // Debian's interpreter directly: a version manager's shim costs a second a start.
        options.program = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        options.arguments = { std::move(script) };
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.stderr_stream = process::Stream::Inherit;
        // Held open while the server lives: a script may end when its standard input closes.
        options.stdin_stream = process::Stream::Pipe;
        auto child = process::Child::spawn(options);
        if (!child)
            return std::nullopt;
        // Byte by byte: what the server prints after its port stays for child()'s reader.
        std::string line;
        pollfd ready { child->stdout_fd(), POLLIN, 0 };
        while (line.empty() || line.back() != '\n') {
            if (::poll(&ready, 1, 20000) <= 0)
                return std::nullopt;
            char byte;
            if (::read(child->stdout_fd(), &byte, 1) != 1)
                return std::nullopt;
            line.push_back(byte);
        }
        TestHttpServer server;
        server.m_port = std::stoi(line);
        server.m_child.emplace(std::move(*child));
        return server;
    }

    int port() const { return m_port; }
    // The server process, for a test that reads what it prints after its port.
    process::Child& child() { return *m_child; }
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

// A private certificate authority and a server certificate for 127.0.0.1, made with
// the openssl program.
struct TestAuthority {
    std::filesystem::path folder;
    std::string ca_pem;
    std::filesystem::path ca_file, cert_file, key_file;

    static std::optional<TestAuthority> make(std::filesystem::path const& folder, std::string const& name)
    {
        TestAuthority authority;
        authority.folder = folder;
        authority.ca_file = folder / (name + "-ca.pem");
        authority.cert_file = folder / (name + "-server.pem");
        authority.key_file = folder / (name + "-server.key");
        auto ca_key = folder / (name + "-ca.key");
        auto csr = folder / (name + "-server.csr");
        auto ext = folder / (name + "-ext.cnf");
        std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        std::vector<std::vector<std::string>> steps = {
            { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                ca_key.string(), "-out", authority.ca_file.string(), "-days", "2", "-subj",
                "/CN=" + name + " test root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign" },
            { "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                authority.key_file.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1" },
            { "x509", "-req", "-in", csr.string(), "-CA", authority.ca_file.string(), "-CAkey", ca_key.string(),
                "-CAcreateserial", "-out", authority.cert_file.string(), "-days", "2", "-extfile", ext.string() },
        };
        for (auto const& arguments : steps) {
            process::RunOptions options;
            options.spawn.program = "openssl";
            options.spawn.arguments = arguments;
            auto output = run_child(std::move(options));
            if (!output || !output->status.success())
                return std::nullopt;
        }
        std::ifstream in(authority.ca_file);
        authority.ca_pem.assign(std::istreambuf_iterator<char>(in), {});
        return authority;
    }
};

} // namespace zephrin::test_support
