#pragma once

// A real OpenSSH server for tests, started by the test on 127.0.0.1 with its own host
// key, its own configuration and two users of its own: one that logs in with a key, one
// that logs in with a password. It needs root (sshd switches to the users, and the users
// are made with useradd and removed again at the end); without root or the OpenSSH tools
// `unavailable_reason` says what is missing, for GTEST_SKIP.
//
// The client side goes through a wrapper named "ssh" in `client_bin`, which the test puts
// first on PATH: it records the arguments and the environment the program gave ssh, then
// runs the system's client with no configuration files of the machine and a known-hosts
// file of this server, so tests neither read nor change the machine's own ssh setup.

#include "base/error.h"
#include "base/process/process.h"
#include "support/child_run.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zephrin::test_support {

class SshdServer {
public:
    // What keeps the server from running here, or nothing.
    static std::optional<std::string> unavailable_reason()
    {
        if (::geteuid() != 0)
            return "a test sshd needs root, to create its test users and let sshd switch to them";
        for (char const* tool : { "/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/sbin/useradd",
                 "/usr/sbin/userdel", "/usr/sbin/chpasswd" }) {
            if (::access(tool, X_OK) != 0)
                return fmt::format("{} is missing (openssh-server, openssh-client and passwd provide the tools)", tool);
        }
        return std::nullopt;
    }

    static ErrorOr<std::unique_ptr<SshdServer>> start()
    {
        if (auto reason = unavailable_reason())
            return make_error(*reason);
        auto server = std::unique_ptr<SshdServer>(new SshdServer);
        TRY(server->prepare());
        TRY(server->launch());
        return server;
    }

    ~SshdServer()
    {
        if (m_sshd) {
            m_sshd->kill_group();
            (void)m_sshd->wait();
        }
        for (auto const& user : m_created_users) {
            end_processes_of(user);
            (void)run_tool({ "/usr/sbin/userdel", user });
        }
        // m_temp goes after the users, whose homes it holds.
    }

    SshdServer(SshdServer const&) = delete;
    SshdServer& operator=(SshdServer const&) = delete;

    uint16_t port() const { return m_port; }
    std::string const& key_user() const { return m_key_user; }
    std::string const& password_user() const { return m_password_user; }
    std::string const& password() const { return m_password; }
    // The private key that logs `key_user` in.
    std::filesystem::path client_key() const { return m_folder / "client_key"; }
    // Holds the "ssh" wrapper; put it first on PATH.
    std::filesystem::path client_bin() const { return m_folder / "bin"; }
    std::filesystem::path folder() const { return m_folder; }

    // Every argument and environment text the wrapper saw, one run per file, joined.
    std::string recorded_client_runs() const
    {
        std::string all;
        std::error_code error;
        for (auto const& entry : std::filesystem::directory_iterator(m_folder / "records", error))
            all += test_support::read_file_text(entry.path()) + "\n";
        return all;
    }

    // What sshd logged so far, for a failure message.
    std::string log() const { return test_support::read_file_text(m_folder / "sshd.log"); }

    // A loopback port nothing listens on (free a moment ago).
    static ErrorOr<uint16_t> closed_port() { return free_port(); }

    // Empties the client's known hosts, so the next connection meets the host key anew.
    void forget_host_key() const { std::ofstream(m_folder / "known_hosts", std::ios::trunc); }

private:
    SshdServer() = default;

    // A remote command outlives a killed client (a session without a terminal gets no
    // hang-up), and userdel refuses a user who still runs one. The users are this test's
    // own, so every process of theirs is one the test started.
    static void end_processes_of(std::string const& user)
    {
        struct passwd* entry = ::getpwnam(user.c_str());
        if (!entry)
            return;
        uid_t const uid = entry->pw_uid;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            bool found = false;
            std::error_code error;
            for (auto const& process : std::filesystem::directory_iterator("/proc", error)) {
                auto name = process.path().filename().string();
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                struct stat info { };
                if (::stat(process.path().c_str(), &info) != 0 || info.st_uid != uid)
                    continue;
                found = true;
                ::kill(static_cast<pid_t>(std::stoi(name)), SIGKILL);
            }
            if (!found)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static ErrorOr<void> run_tool(std::vector<std::string> command, std::optional<std::string> input = std::nullopt)
    {
        process::RunOptions options;
        options.spawn.program = command.front();
        options.spawn.arguments.assign(command.begin() + 1, command.end());
        options.input = std::move(input);
        options.timeout = std::chrono::seconds(30);
        auto output = TRY(run_child(std::move(options)));
        if (!output.status.success())
            return make_error(
                fmt::format("{} failed ({}): {}", command.front(), output.status.describe(), output.stderr_text));
        return {};
    }

    static std::string random_text(size_t length)
    {
        static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::random_device device;
        std::uniform_int_distribution<size_t> pick(0, sizeof ALPHABET - 2);
        std::string text;
        for (size_t i = 0; i < length; ++i)
            text += ALPHABET[pick(device)];
        return text;
    }

    static ErrorOr<uint16_t> free_port()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::unexpected(Error::from_errno("socket", errno));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            int error = errno;
            ::close(fd);
            return std::unexpected(Error::from_errno("bind", error));
        }
        ::close(fd);
        return ntohs(address.sin_port);
    }

    static bool accepts_connections(uint16_t port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    ErrorOr<void> add_user(std::string const& name)
    {
        auto home = m_folder / "home" / name;
        TRY(run_tool({ "/usr/sbin/useradd", "-M", "-d", home.string(), "-s", "/bin/sh", name }));
        m_created_users.push_back(name);
        std::filesystem::create_directories(home);
        TRY(run_tool({ "/bin/chown", name, home.string() }));
        return {};
    }

    ErrorOr<void> prepare()
    {
        // Not below TMPDIR, which a test may point at a private folder the users cannot enter.
        m_temp.emplace("zephrin-sshd", "/tmp");
        if (m_temp->path.empty())
            return std::unexpected(Error::from_errno("mkdtemp", errno));
        m_folder = m_temp->path;
        // The users' shells and sshd, reading their keys as them, must pass through.
        std::filesystem::permissions(m_folder,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec
                | std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
        for (char const* sub : { "bin", "records", "keys", "home" })
            std::filesystem::create_directories(m_folder / sub);
        std::filesystem::create_directories("/run/sshd");

        auto suffix = std::to_string(::getpid());
        m_key_user = "zt-key-" + suffix;
        m_password_user = "zt-pw-" + suffix;
        m_password = random_text(24);
        TRY(add_user(m_key_user));
        TRY(add_user(m_password_user));
        // Without a password the key user's account counts as locked; its own is never told.
        TRY(run_tool({ "/usr/sbin/chpasswd" },
            m_key_user + ":" + random_text(24) + "\n" + m_password_user + ":" + m_password + "\n"));

        TRY(run_tool({ "/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "host", "-f",
            (m_folder / "host_key").string() }));
        TRY(run_tool(
            { "/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "client", "-f", client_key().string() }));
        {
            std::ofstream keys(m_folder / "keys" / m_key_user);
            keys << test_support::read_file_text(m_folder / "client_key.pub");
        }
        std::filesystem::permissions(m_folder / "keys" / m_key_user,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                | std::filesystem::perms::group_read | std::filesystem::perms::others_read);

        auto wrapper = client_bin() / "ssh";
        {
            std::ofstream script(wrapper);
            script << "#!/bin/sh\n"
                   << "record=\"" << (m_folder / "records").string() << "/run-$$\"\n"
                   << "printf '%s\\n' \"$@\" > \"$record\"\n"
                   << "env >> \"$record\"\n"
                   << "exec /usr/bin/ssh -F none -o UserKnownHostsFile=" << (m_folder / "known_hosts").string()
                   << " -o GlobalKnownHostsFile=/dev/null \"$@\"\n";
        }
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        return {};
    }

    ErrorOr<void> launch()
    {
        // A port found free may be taken before sshd binds it; then another is tried.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = TRY(free_port());
            auto config = m_folder / "sshd_config";
            {
                std::ofstream out(config, std::ios::trunc);
                out << "Port " << m_port << "\n"
                    << "ListenAddress 127.0.0.1\n"
                    << "HostKey " << (m_folder / "host_key").string() << "\n"
                    << "PidFile none\n"
                    << "UsePAM no\n"
                    << "StrictModes no\n"
                    << "PermitRootLogin no\n"
                    << "AllowUsers " << m_key_user << " " << m_password_user << "\n"
                    << "PubkeyAuthentication yes\n"
                    << "AuthorizedKeysFile " << (m_folder / "keys").string() << "/%u\n"
                    << "PasswordAuthentication yes\n"
                    << "KbdInteractiveAuthentication no\n"
                    << "PrintMotd no\n"
                    << "PrintLastLog no\n"
                    << "X11Forwarding no\n";
            }
            process::SpawnOptions options;
            options.program = "/usr/sbin/sshd";
            options.arguments = { "-D", "-f", config.string(), "-E", (m_folder / "sshd.log").string() };
            options.stdout_stream = process::Stream::Null;
            options.stderr_stream = process::Stream::Null;
            m_sshd = std::make_unique<process::Child>(TRY(process::Child::spawn(options)));
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline && !m_sshd->try_wait()) {
                if (accepts_connections(m_port)) {
                    std::ofstream(m_folder / "known_hosts")
                        << "[127.0.0.1]:" << m_port << " " << test_support::read_file_text(m_folder / "host_key.pub");
                    return {};
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            m_sshd->kill_group();
            (void)m_sshd->wait();
            m_sshd.reset();
        }
        return make_error("sshd did not start listening: " + test_support::read_file_text(m_folder / "sshd.log"));
    }

    std::optional<TempDir> m_temp;
    std::filesystem::path m_folder;
    uint16_t m_port = 0;
    std::string m_key_user;
    std::string m_password_user;
    std::string m_password;
    std::vector<std::string> m_created_users;
    std::unique_ptr<process::Child> m_sshd;
};

} // namespace zephrin::test_support
