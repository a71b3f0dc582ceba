#include "agent/sandbox/command_network.h"

#include "agent/sandbox/egress_proxy.h"
#include "base/files/fd.h"
#include "support/loopback_sockets.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zephrin::agent::sandbox {
namespace {

    using test_support::connect_to_loopback;
    using test_support::loopback_listener;

    // What comes back for "ping" through the carried connection: "pong" from the server,
    // or nothing where the connection was closed as it was accepted.
    std::string carried_round_trip(uint16_t inside_port, int server)
    {
        auto client = connect_to_loopback(inside_port);
        if (::send(client.get(), "ping", 4, MSG_NOSIGNAL) != 4)
            return "";
        // A carried connection reaches the server; a refused one is closed before it is
        // carried, which the client reads as its end.
        std::array<pollfd, 2> ready { { { server, POLLIN, 0 }, { client.get(), POLLIN, 0 } } };
        if (::poll(ready.data(), ready.size(), 10000) < 1 || !(ready[0].revents & POLLIN))
            return "";
        char buffer[16] {};
        UniqueFd served(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
        timeval limit { 10, 0 };
        ::setsockopt(served.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::recv(served.get(), buffer, 4, MSG_WAITALL) != 4 || std::string(buffer, 4) != "ping")
            return "";
        ::send(served.get(), "pong", 4, MSG_NOSIGNAL);
        auto back = ::recv(client.get(), buffer, 4, MSG_WAITALL);
        return back == 4 ? std::string(buffer, 4) : "";
    }

    // A connection carried to one of the user's loopback servers holds descriptors as a
    // proxied one does: it takes its place in the budget every command's proxy shares, and
    // none is carried while the budget is taken.
    TEST(CommandNetwork, ACarriedConnectionTakesItsPlaceInTheProxysBudget)
    {
        Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 } };
        uint16_t server_port = 0;
        auto server = loopback_listener(server_port);
        uint16_t inside_port = 0;
        auto inside = loopback_listener(inside_port);

        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd mine(ends[0]);
        UniqueFd theirs(ends[1]);
        LoopbackListener target { .family = AF_INET, .port = server_port };
        uint32_t const loopback = htonl(INADDR_LOOPBACK);
        std::memcpy(target.address.data(), &loopback, sizeof loopback);
        auto network = CommandNetwork::open(runtime, std::move(mine), nullptr, { { target } });
        ASSERT_TRUE(network.has_value()) << network.error().message;

        // As the child sends them: no proxy's socket, the forward's.
        std::array<unsigned char, 2> made { 0, 1 };
        iovec part { made.data(), made.size() };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        auto* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        int const sent = inside.get();
        std::memcpy(CMSG_DATA(header), &sent, sizeof sent);
        ASSERT_EQ(::sendmsg(theirs.get(), &message, 0), ssize_t(made.size()));

        EXPECT_EQ(carried_round_trip(inside_port, server.get()), "pong");

        size_t taken = 0;
        while (ProxyListener::take_place())
            ++taken;
        EXPECT_EQ(carried_round_trip(inside_port, server.get()), "");
        for (size_t i = 0; i < taken; ++i)
            ProxyListener::give_back_place();
        EXPECT_EQ(carried_round_trip(inside_port, server.get()), "pong");
    }

} // namespace
} // namespace zephrin::agent::sandbox
