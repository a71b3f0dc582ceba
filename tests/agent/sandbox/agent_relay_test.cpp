#include "agent/sandbox/agent_relay.h"

#include "base/files/fd.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace zephrin::agent::sandbox {
namespace {

    using Bytes = std::vector<uint8_t>;

    void put_u32(Bytes& out, uint32_t value)
    {
        for (int shift : { 24, 16, 8, 0 })
            out.push_back(uint8_t(value >> shift));
    }

    // One agent message: its type and contents, with the protocol's length prefix.
    Bytes framed(Bytes const& body)
    {
        Bytes out;
        put_u32(out, uint32_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    Bytes extension(std::string const& name, Bytes const& rest = {})
    {
        Bytes body { 27 };
        put_u32(body, uint32_t(name.size()));
        body.insert(body.end(), name.begin(), name.end());
        body.insert(body.end(), rest.begin(), rest.end());
        return body;
    }

    TEST(AgentMessages, OnlyWhatSshNeedsToSignInPasses)
    {
        struct Case {
            char const* what;
            Bytes body;
            bool passes;
        };
        std::vector<Case> const cases {
            { "request identities", { 11 }, true },
            { "sign request", { 13, 0, 0, 0, 0 }, true },
            { "session-bind", extension("session-bind@openssh.com", { 0, 0, 0, 0 }), true },
            { "add identity", { 17, 1, 2 }, false },
            { "remove identity", { 18, 0 }, false },
            { "remove all identities", { 19 }, false },
            { "add smartcard key", { 20 }, false },
            { "remove smartcard key", { 21 }, false },
            { "lock", { 22, 0, 0, 0, 1, 'x' }, false },
            { "unlock", { 23, 0, 0, 0, 1, 'x' }, false },
            { "add constrained identity", { 25 }, false },
            { "add constrained smartcard key", { 26 }, false },
            { "protocol 1 identities", { 1 }, false },
            { "protocol 1 remove all", { 9 }, false },
            { "another extension", extension("query"), false },
            { "a longer name that begins alike", extension("session-bind@openssh.com.evil"), false },
            { "a name cut short", { 27, 0, 0, 0, 24, 's', 'e' }, false },
            { "an extension without a name", { 27, 0, 0 }, false },
            { "empty", {}, false },
        };
        for (auto const& item : cases)
            EXPECT_EQ(agent_message_passes(item.body), item.passes) << item.what;
    }

    UniqueFd unix_listener(std::filesystem::path const& path)
    {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        timeval limit { 10, 0 };
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }

    UniqueFd unix_connect(std::filesystem::path const& path)
    {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval limit { 10, 0 };
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }

    void send_bytes(int fd, Bytes const& bytes)
    {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }

    // Exactly `count` bytes, or fewer when the peer ends (or says nothing for the
    // socket's time limit).
    Bytes receive_bytes(int fd, size_t count)
    {
        Bytes out(count);
        size_t got = 0;
        while (got < count) {
            auto const n = ::recv(fd, out.data() + got, count - got, 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        out.resize(got);
        return out;
    }

    // Whether the socket has nothing to read within a short while.
    bool quiet(int fd)
    {
        timeval brief { 0, 200000 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
        uint8_t byte = 0;
        auto const n = ::recv(fd, &byte, 1, MSG_PEEK);
        timeval limit { 10, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    Bytes const FAILURE { 0, 0, 0, 1, 5 };

    class Relay : public ::testing::Test {
    protected:
        void SetUp() override
        {
            ASSERT_FALSE(folder.path.empty());
            agent = unix_listener(folder.path / "agent");
            auto opened = AgentRelay::open(runtime, folder.path / "agent", folder.path / "relay");
            ASSERT_TRUE(opened.has_value());
            relay = *opened;
        }

        // A client of the relay, and the relay's connection on the fake agent's side.
        std::pair<UniqueFd, UniqueFd> connect()
        {
            auto client = unix_connect(relay->path());
            UniqueFd agent_side(::accept4(agent.get(), nullptr, nullptr, SOCK_CLOEXEC));
            EXPECT_TRUE(agent_side.get() >= 0);
            timeval limit { 10, 0 };
            ::setsockopt(agent_side.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            return { std::move(client), std::move(agent_side) };
        }

        test_support::TempDir folder { "relay" };
        Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 } };
        UniqueFd agent;
        std::shared_ptr<AgentRelay> relay;
    };

    TEST_F(Relay, WhatSshNeedsReachesTheAgentAndEverythingElseIsAnsweredWithAFailureHere)
    {
        auto [client, agent_side] = connect();
        // A refused request and an allowed one in a single write: each is judged on its
        // own, and the answers come back in the requests' order.
        Bytes both = framed({ 19 });
        auto const identities = framed({ 11 });
        both.insert(both.end(), identities.begin(), identities.end());
        send_bytes(client.get(), both);
        EXPECT_EQ(receive_bytes(client.get(), FAILURE.size()), FAILURE);
        EXPECT_EQ(receive_bytes(agent_side.get(), identities.size()), identities);
        auto const answer = framed({ 12, 0, 0, 0, 0 });
        send_bytes(agent_side.get(), answer);
        EXPECT_EQ(receive_bytes(client.get(), answer.size()), answer);

        for (Bytes body : { Bytes { 22, 0, 0, 0, 1, 'x' }, Bytes { 23, 0, 0, 0, 1, 'x' }, Bytes { 17, 0, 0, 0, 0 },
                 Bytes { 18, 0, 0, 0, 0 }, extension("add-key@example.test") }) {
            send_bytes(client.get(), framed(body));
            EXPECT_EQ(receive_bytes(client.get(), FAILURE.size()), FAILURE) << int(body[0]);
        }
        EXPECT_TRUE(quiet(agent_side.get()));

        auto const bind = framed(extension("session-bind@openssh.com", { 0, 0, 0, 0 }));
        send_bytes(client.get(), bind);
        EXPECT_EQ(receive_bytes(agent_side.get(), bind.size()), bind);
    }

    TEST_F(Relay, AMessagePastTheBoundEndsTheConnectionWithNothingSent)
    {
        auto [client, agent_side] = connect();
        Bytes head;
        put_u32(head, 256 * 1024 + 1);
        head.push_back(11);
        send_bytes(client.get(), head);
        EXPECT_TRUE(receive_bytes(client.get(), 1).empty());
        EXPECT_TRUE(receive_bytes(agent_side.get(), 1).empty());
    }

    // The real tools: a key in a real ssh-agent, the relay in front of it.
    TEST(RelayWithOpenSsh, SshAddCanListAndSignButNotRemoveOrLock)
    {
        test_support::TempDir folder { "relay-ssh" };
        ASSERT_FALSE(folder.path.empty());
        auto const agent = folder.path / "agent";
        // Both of ssh-add's questions for a lock password get the same answer.
        auto const askpass = folder.write_file("askpass", "#!/bin/sh\necho relay-lock\n");
        std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
        auto run = [&](std::string program, std::vector<std::string> arguments, std::filesystem::path socket) {
            process::RunOptions options;
            options.spawn.program = std::move(program);
            options.spawn.arguments = std::move(arguments);
            options.spawn.environment = { { "SSH_AUTH_SOCK", socket.string() }, { "SSH_ASKPASS", askpass },
                { "SSH_ASKPASS_REQUIRE", "force" }, { "DISPLAY", ":0" } };
            options.timeout = std::chrono::seconds(20);
            // ssh-agent leaves a daemon behind, which the test ends itself.
            options.spawn.tree_mark = process::TreeMark::No;
            return test_support::run_child(std::move(options));
        };
        auto const key = folder.path / "key";
        auto made = run("ssh-keygen", { "-q", "-t", "ed25519", "-N", "", "-C", "relay-test", "-f", key.string() }, {});
        ASSERT_TRUE(made && made->status.success());
        auto started = run("ssh-agent", { "-a", agent.string() }, {});
        ASSERT_TRUE(started && started->status.success()) << (started ? started->stderr_text : "");
        auto const pid_at = started->stdout_text.find("SSH_AGENT_PID=");
        ASSERT_NE(pid_at, std::string::npos);
        auto const agent_pid = std::stoi(started->stdout_text.substr(pid_at + 14));
        struct EndAgent {
            int pid;
            ~EndAgent() { ::kill(pid, SIGTERM); }
        } end_agent { agent_pid };
        auto added = run("ssh-add", { key.string() }, agent);
        ASSERT_TRUE(added && added->status.success()) << (added ? added->stderr_text : "");

        Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 } };
        auto opened = AgentRelay::open(runtime, agent, folder.path / "relay");
        ASSERT_TRUE(opened.has_value());
        auto const relay = (*opened)->path();

        auto listed = run("ssh-add", { "-l" }, relay);
        ASSERT_TRUE(listed && listed->status.success()) << (listed ? listed->stderr_text : "");
        EXPECT_NE(listed->stdout_text.find("relay-test"), std::string::npos) << listed->stdout_text;

        // A signature by the agent's key, through the relay (ssh-keygen signs with the
        // agent when given only the public key).
        folder.write_file("message", "signed through the relay\n");
        auto signed_file = run("ssh-keygen",
            { "-Y", "sign", "-f", key.string() + ".pub", "-n", "file", (folder.path / "message").string() }, relay);
        ASSERT_TRUE(signed_file && signed_file->status.success()) << (signed_file ? signed_file->stderr_text : "");
        EXPECT_TRUE(std::filesystem::exists(folder.path / "message.sig"));

        for (std::vector<std::string> arguments : { std::vector<std::string> { "-D" },
                 std::vector<std::string> { "-d", key.string() + ".pub" }, std::vector<std::string> { "-x" } }) {
            auto refused = run("ssh-add", arguments, relay);
            ASSERT_TRUE(refused.has_value());
            EXPECT_FALSE(refused->status.success()) << arguments[0] << ": " << refused->stdout_text;
        }
        auto added_again = run("ssh-add", { key.string() }, relay);
        ASSERT_TRUE(added_again.has_value());
        EXPECT_FALSE(added_again->status.success());

        // The user's agent still holds its key, unlocked.
        auto still = run("ssh-add", { "-l" }, agent);
        ASSERT_TRUE(still && still->status.success()) << (still ? still->stderr_text : "");
        EXPECT_NE(still->stdout_text.find("relay-test"), std::string::npos);
    }

} // namespace
} // namespace zephrin::agent::sandbox
