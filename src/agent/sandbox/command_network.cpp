/*
 * Takes in listening sockets sent over a channel as SCM_RIGHTS and accepts on them: connections
 * from the first socket go to the proxy, those from the others are joined to a loopback server
 * outside and copied both ways. State does the work in asynchronous handlers on a single strand,
 * so its members need no lock. Each handler holds a shared pointer to State, which therefore
 * outlives the CommandNetwork that made it. The destructor posts end(), whose flag keeps handlers
 * still to run from starting anything new.
 */
#include "agent/sandbox/command_network.h"

#include "agent/sandbox/egress_proxy.h"
#include "base/async/runtime_asio.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>
#include <sys/socket.h>

namespace zephrin::agent::sandbox {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

    // Each carried connection holds two such buffers, 128 KiB in all, so a command at its limit of
    // 128 connections uses 16 MiB.
    constexpr size_t CHUNK = 64 * 1024;
    // After a failed accept (the program out of descriptors), the next one waits this long.
    constexpr std::chrono::milliseconds ACCEPT_PAUSE { 100 };

    // IPv4 uses only the first four bytes of the address, any other family sixteen. Asio takes the
    // address bytes in network order but the port in host order.
    tcp::endpoint endpoint_of(LoopbackListener const& listener)
    {
        if (listener.family == AF_INET) {
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), listener.address.data(), bytes.size());
            return { asio::ip::address_v4(bytes), listener.port };
        }
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), listener.address.data(), bytes.size());
        return { asio::ip::address_v6(bytes), listener.port };
    }

} // namespace

struct CommandNetwork::State : std::enable_shared_from_this<CommandNetwork::State> {
    // One connection carried from inside to the server outside. It holds its place in the
    // proxy's budget (ProxyListener::take_place) until its last handler is done with it.
    struct Carried {
        Carried(tcp::socket inside, asio::any_io_executor strand)
            : inside(std::move(inside))
            , outside(strand)
        {
        }
        ~Carried() { ProxyListener::give_back_place(); }
        Carried(Carried const&) = delete;
        Carried& operator=(Carried const&) = delete;
        tcp::socket inside;
        tcp::socket outside;
        std::array<char, CHUNK> up {};
        std::array<char, CHUNK> down {};
        // Directions that reached end of stream, 0 to 2; the connection is finished at 2.
        int directions_done = 0;
    };

    State(
        asio::any_io_executor strand, int channel, std::shared_ptr<ProxyListener> proxy, std::vector<Forward> forwards)
        : strand(strand)
        , channel(strand, channel)
        , proxy(std::move(proxy))
        , forwards(std::move(forwards))
    {
    }

    asio::any_io_executor strand;
    asio::posix::stream_descriptor channel;
    std::shared_ptr<ProxyListener> proxy;
    std::vector<Forward> forwards;
    // Held by pointer, because pending accept handlers keep a reference to their acceptor and the
    // vector may move its elements as it grows.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::map<uint64_t, std::shared_ptr<Carried>> carried;
    // Counts up and is not reused, so a late handler finds no entry for its id rather than a newer
    // connection.
    uint64_t next = 0;
    bool ended = false;

    // Waits for readiness only and leaves the reading to recvmsg, since a plain asio read would
    // not deliver the descriptors sent along.
    void receive()
    {
        channel.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](auto error) {
            if (error || self->ended)
                return;
            self->take_message();
            self->receive();
        });
    }

    // One child's listening sockets: a byte per socket it was asked for, 1 where the
    // socket is among the rights, in order.
    void take_message()
    {
        std::array<unsigned char, NAMESPACE_LISTENER_LIMIT> made {};
        alignas(cmsghdr) char control[CMSG_SPACE(NAMESPACE_LISTENER_LIMIT * sizeof(int))];
        iovec part { made.data(), made.size() };
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_DONTWAIT keeps a false wakeup from blocking the strand; MSG_CMSG_CLOEXEC keeps the
        // sockets from leaking into a program started at the same moment.
        auto got = ::recvmsg(channel.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got <= 0)
            return;
        std::vector<UniqueFd> sockets;
        for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            // The length counts the header too: with a 16-byte header, three descriptors give (28
            // - 16) / 4 = 3.
            size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                // Owned from here on, so a socket that finds no use below is closed on return.
                sockets.emplace_back(fd);
            }
        }
        size_t taken = 0;
        // The index walks the sockets asked for, `taken` those that came. Bytes 1, 0, 1 with two
        // sockets: index 0 takes the first for the proxy, index 1 is skipped, index 2 takes the
        // second for forwards[1].
        for (size_t index = 0; index < static_cast<size_t>(got) && taken < sockets.size(); ++index) {
            if (made[index] != 1)
                continue;
            auto fd = std::move(sockets[taken++]);
            // The first is the proxy's; the others follow the forwards in order.
            if (index > forwards.size())
                continue;
            bool const v6 = index > 0 && forwards[index - 1].target.family == AF_INET6;
            auto acceptor = std::make_unique<tcp::acceptor>(strand);
            boost::system::error_code error;
            acceptor->assign(v6 ? tcp::v6() : tcp::v4(), fd.get(), error);
            if (error)
                continue;
            // Released only once the acceptor has it; after a failed assign, `fd` still closes the
            // socket.
            static_cast<void>(fd.release());
            acceptors.push_back(std::move(acceptor));
            accept(*acceptors.back(), static_cast<int>(index) - 1);
        }
    }

    // `forward` -1 is the proxy's listener.
    void accept(tcp::acceptor& acceptor, int forward)
    {
        acceptor.async_accept(strand, [self = shared_from_this(), &acceptor, forward](auto error, tcp::socket socket) {
            if (self->ended || error == asio::error::operation_aborted)
                return;
            if (error) {
                // The handler holds the timer, whose destruction would cancel the wait.
                auto pause = std::make_shared<asio::steady_timer>(self->strand, ACCEPT_PAUSE);
                pause->async_wait([self, &acceptor, forward, pause](auto) {
                    if (!self->ended)
                        self->accept(acceptor, forward);
                });
                return;
            }
            if (forward < 0) {
                // The proxy becomes the descriptor's owner; without a proxy the socket closes as
                // the handler ends.
                if (self->proxy)
                    self->proxy->take(UniqueFd(socket.release()));
            } else {
                self->carry(std::move(socket), self->forwards[static_cast<size_t>(forward)].target);
            }
            self->accept(acceptor, forward);
        });
    }

    void carry(tcp::socket inside, LoopbackListener const& target)
    {
        // Past the command's limit or the budget every command's connections share, the
        // connection is closed as it is accepted, as the proxy closes one.
        if (carried.size() >= CONNECTION_LIMIT || !ProxyListener::take_place())
            return;
        auto id = next++;
        // The place taken above is given back by Carried's destructor, so a Carried may be made
        // only after take_place() succeeded.
        auto connection = std::make_shared<Carried>(std::move(inside), strand);
        carried.emplace(id, connection);
        connection->outside.async_connect(endpoint_of(target), [self = shared_from_this(), id, connection](auto error) {
            if (self->ended)
                return;
            // The inside connection was accepted before the server outside was tried, so the
            // command sees a dead server as a connection that opens and then closes, not as a
            // refused one.
            if (error)
                return self->finish(id);
            self->pump(id, connection->inside, connection->outside, connection->up);
            self->pump(id, connection->outside, connection->inside, connection->down);
        });
    }

    // Copies one direction, a chunk at a time: the next read waits until the whole chunk is
    // written, so a slow receiver holds back its sender.
    void pump(uint64_t id, tcp::socket& from, tcp::socket& to, std::array<char, CHUNK>& buffer)
    {
        from.async_read_some(
            asio::buffer(buffer), [self = shared_from_this(), id, &from, &to, &buffer](auto error, size_t length) {
                auto found = self->carried.find(id);
                if (self->ended || found == self->carried.end())
                    return;
                if (error == asio::error::eof) {
                    boost::system::error_code ignored;
                    // Passes on only the end of this direction. A client that sends its request
                    // and shuts its sending side still gets the answer through the other pump.
                    to.shutdown(tcp::socket::shutdown_send, ignored);
                    if (++found->second->directions_done == 2)
                        self->finish(id);
                    return;
                }
                if (error)
                    return self->finish(id);
                asio::async_write(
                    to, asio::buffer(buffer.data(), length), [self, id, &from, &to, &buffer](auto error, size_t) {
                        if (self->ended || !self->carried.contains(id))
                            return;
                        if (error)
                            return self->finish(id);
                        self->pump(id, from, to, buffer);
                    });
            });
    }

    // May be called twice for a connection, as both directions can fail; the second call finds
    // nothing. Closing both sockets also cancels what the other direction has pending.
    void finish(uint64_t id)
    {
        auto found = carried.find(id);
        if (found == carried.end())
            return;
        boost::system::error_code ignored;
        found->second->inside.close(ignored);
        found->second->outside.close(ignored);
        carried.erase(found);
    }

    void end()
    {
        // Set before the closes, whose cancelled handlers then return without starting again.
        ended = true;
        boost::system::error_code ignored;
        channel.close(ignored);
        for (auto& acceptor : acceptors)
            acceptor->close(ignored);
        // Closed here rather than through finish(), which would erase from the map during the
        // loop.
        for (auto& [id, connection] : carried) {
            connection->inside.close(ignored);
            connection->outside.close(ignored);
        }
        carried.clear();
    }
};

ErrorOr<std::shared_ptr<CommandNetwork>> CommandNetwork::open(
    Runtime& runtime, UniqueFd channel, std::shared_ptr<ProxyListener> proxy, std::vector<Forward> forwards)
{
    auto state
        = std::make_shared<State>(make_strand_executor(runtime), channel.get(), std::move(proxy), std::move(forwards));
    // The state's descriptor owns the channel now; had making the state thrown, `channel` would
    // still have closed it.
    static_cast<void>(channel.release());
    asio::post(state->strand, [state] { state->receive(); });
    return std::shared_ptr<CommandNetwork>(new CommandNetwork(std::move(state)));
}

CommandNetwork::CommandNetwork(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

CommandNetwork::~CommandNetwork()
{
    // Posted because the last owner may let go on another thread while handlers run. The sockets
    // close when the strand gets to it, possibly after the destructor has returned.
    asio::post(m_state->strand, [state = m_state] { state->end(); });
}

} // namespace zephrin::agent::sandbox
