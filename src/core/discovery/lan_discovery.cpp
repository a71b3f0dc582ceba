/*
 * Finds appliances on the local links by sending one multicast DNS query per socket and collecting
 * the replies that arrive within a time window. A call lists the interfaces and opens its sockets
 * on the caller's thread, then hands both to a DiscoveryRun, which sends, listens and closes on
 * one strand. Each socket moves from Sending to Listening to Done, while an admission filter
 * shared by the whole call drops repeats and caps the number of findings. When the last socket
 * closes, the findings are merged into one entry per host and port, and the result is posted to
 * the caller's sequence. Replies reach the caller through that sequence, including the error when
 * interfaces cannot be listed.
 */
#include "core/discovery/lan_discovery.h"

#include "base/async/runtime_asio.h"
#include "base/files/fd.h"
#include "base/json/json_text.h"
#include "base/log.h"
#include "base/text/ascii.h"
#include "core/discovery/mdns_message.h"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <netinet/in.h>
#include <random>
#include <sys/random.h>
#include <sys/socket.h>

namespace zephrin::discovery {

namespace asio = boost::asio;

namespace {

    constexpr std::string_view LOG_TARGET = "app_core::lan_discovery";
    // Serves both as the port queries go to and as the source port that makes a reply acceptable
    // from any address.
    constexpr uint16_t MDNS_PORT = 5353;
    constexpr Ipv4Address MDNS_IPV4_GROUP { 224, 0, 0, 251 };
    constexpr Ipv6Address MDNS_IPV6_GROUP { 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB };
    // Set as the IPv6 hop limit and the IPv4 TTL of the queries, the value multicast DNS uses.
    constexpr int MULTICAST_HOPS = 255;
    // The most bytes read from one datagram; recvfrom discards whatever a longer one holds beyond
    // this.
    constexpr size_t RECEIVE_BUFFER_SIZE = 9000;

    using SteadyClock = std::chrono::steady_clock;

    void debug_line(std::string const& text) { log::write(log::Level::Debug, LOG_TARGET, text); }

    std::string system_error_text(int error_number) { return Error::from_errno("", error_number).message; }

    // An unpredictable id per socket, so an off-path sender cannot guess which
    // datagrams we take as replies.
    uint16_t draw_query_id()
    {
        // A short read counts as a failure, so the id never comes from a partly filled value; the
        // low 16 bits are kept, the width of a DNS id.
        uint32_t value = 0;
        if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value))
            return static_cast<uint16_t>(value & 0xFFFF);
        // Reached when the system call fails. One generator per thread, seeded once, needs no lock
        // between calls that run on different threads.
        thread_local std::mt19937 generator { std::random_device {}() };
        return static_cast<uint16_t>(generator() & 0xFFFF);
    }

    // The kernel is told sizeof(T) bytes, so the caller must pass exactly the type the option
    // expects, which is why the call sites spell out int or unsigned.
    template<typename T> ErrorOr<void> set_option(int fd, int level, int name, T const& value, char const* what)
    {
        if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
            return make_error(Error::from_errno(what, errno));
        return {};
    }

    // receive_waiting reads until the socket has nothing left, and try_send expects a refusal when
    // the socket is full. On a blocking socket either would hold the strand's thread and stall
    // every other window.
    ErrorOr<void> make_non_blocking(int fd)
    {
        // The current flags are read first so that adding O_NONBLOCK keeps the others.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return make_error(Error::from_errno("", errno));
        return {};
    }

    // Neither socket joins the group nor binds port 5353: only replies sent to our
    // own ephemeral port reach it. No other option is set.
    ErrorOr<UniqueFd> open_ipv6_query_socket(uint32_t index)
    {
        UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return make_error(Error::from_errno("", errno));
        // Keeps IPv4 traffic off this socket, as IPv4 addresses get sockets of their own.
        TRY(set_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, int { 1 }, ""));
        // Without this the kernel would pick the outgoing interface by its routes, and the query
        // could leave on another link than the one being searched.
        TRY(set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<unsigned>(index), ""));
        TRY(set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, int { MULTICAST_HOPS }, ""));
        // The port stays zero, so bind picks an ephemeral one.
        sockaddr_in6 local {};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_any;
        if (::bind(fd.get(), reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0)
            return make_error(Error::from_errno("", errno));
        TRY(make_non_blocking(fd.get()));
        return fd;
    }

    ErrorOr<UniqueFd> open_ipv4_query_socket(Ipv4Address const& address)
    {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return make_error(Error::from_errno("", errno));
        // The address is already in network byte order, so its four bytes are copied as they are,
        // without a swap.
        in_addr local_address {};
        std::memcpy(&local_address, address.data(), 4);
        TRY(set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, local_address, ""));
        TRY(set_option(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, int { MULTICAST_HOPS }, ""));
        // Binding to the interface's own address makes it the source of the query, so an interface
        // with two IPv4 addresses gets two sockets and sends two queries.
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr = local_address;
        if (::bind(fd.get(), reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0)
            return make_error(Error::from_errno("", errno));
        TRY(make_non_blocking(fd.get()));
        return fd;
    }

    // One socket's query and listening. Owns its socket, id, buffer and findings.
    struct QuerySocket {
        enum class State {
            Sending, // the query waits for the socket to take it
            Listening, // sent; replies are read until the deadline
            Done, // the window closed, or the send or a receive failed
        };

        // Position in the call's interface list, not the system's interface index; that one is
        // used as the IPv6 scope id.
        size_t interface_index { 0 };
        // Until the call's strand takes it over in `descriptor`.
        UniqueFd fd;
        // Large enough for either family; the length beside it tells sendto how much of it is a
        // real address.
        sockaddr_storage destination {};
        socklen_t destination_length { 0 };
        std::string destination_text;
        uint16_t id { 0 };
        // Kept after it is built because a socket that is not ready makes the same bytes be sent
        // again later.
        std::vector<uint8_t> query;
        // Empty until the query has gone out, so a socket that never sends costs no receive
        // memory.
        std::vector<uint8_t> buffer;
        // Limits the send at first; a successful send moves it on, and from then it limits the
        // listening.
        SteadyClock::time_point deadline;
        State state { State::Sending };
        // Findings that passed the admission filter, in order of arrival. Their local IPv4
        // addresses are filled in when the call finishes.
        std::vector<DiscoveryFinding> findings;
        // The socket's waits on the runtime: readiness to send or to read, and the end
        // of its window. Made on the call's strand once the socket is set up.
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        std::unique_ptr<asio::steady_timer> timer;
    };

    QuerySocket ipv6_target(size_t interface_index, UniqueFd fd, uint32_t scope_id)
    {
        QuerySocket target;
        target.interface_index = interface_index;
        target.fd = std::move(fd);
        sockaddr_in6 destination {};
        destination.sin6_family = AF_INET6;
        destination.sin6_port = htons(MDNS_PORT);
        std::memcpy(&destination.sin6_addr, MDNS_IPV6_GROUP.data(), 16);
        // The group is link-local, so the same address exists on every link and the scope id says
        // which one is meant.
        destination.sin6_scope_id = scope_id;
        // Copied byte by byte into the generic storage; the length set next is that of the IPv6
        // structure, not of the storage.
        std::memcpy(&target.destination, &destination, sizeof destination);
        target.destination_length = sizeof destination;
        target.destination_text = fmt::format("[{}%{}]:{}", format_ipv6(MDNS_IPV6_GROUP), scope_id, MDNS_PORT);
        return target;
    }

    QuerySocket ipv4_target(size_t interface_index, UniqueFd fd)
    {
        QuerySocket target;
        target.interface_index = interface_index;
        target.fd = std::move(fd);
        sockaddr_in destination {};
        destination.sin_family = AF_INET;
        destination.sin_port = htons(MDNS_PORT);
        std::memcpy(&destination.sin_addr, MDNS_IPV4_GROUP.data(), 4);
        std::memcpy(&target.destination, &destination, sizeof destination);
        target.destination_length = sizeof destination;
        target.destination_text = fmt::format("{}:{}", format_ipv4(MDNS_IPV4_GROUP), MDNS_PORT);
        return target;
    }

    // Opens every socket of the interface before any query is sent; a socket that
    // cannot be set up is left out with a debug line.
    void open_interface_sockets(
        std::vector<DiscoveryInterface> const& interfaces, size_t which, std::vector<QuerySocket>& sockets)
    {
        // Interfaces without a system index get no IPv6 socket, since neither the outgoing
        // interface nor the scope id could be set.
        auto const& interface = interfaces[which];
        if (interface.has_ipv6 && interface.index) {
            if (auto fd = open_ipv6_query_socket(*interface.index))
                sockets.push_back(ipv6_target(which, std::move(*fd), *interface.index));
            else
                debug_line(fmt::format("[lan-discovery] {}: IPv6 socket: {}", interface.name, fd.error().message));
        }
        for (auto const& address : interface.ipv4_addresses) {
            if (auto fd = open_ipv4_query_socket(address))
                sockets.push_back(ipv4_target(which, std::move(*fd)));
            else
                debug_line(fmt::format("[lan-discovery] {} ({}): IPv4 socket: {}", interface.name, format_ipv4(address),
                    fd.error().message));
        }
    }

    // Makes one attempt and leaves the outcome in the state: unchanged when the socket is not
    // ready or the call was interrupted, Done on any other error, and Listening or Done after a
    // send. It arms no wait; the caller must follow it with next(), which reads that state.
    void try_send(QuerySocket& socket, DiscoveryInterface const& interface, std::chrono::nanoseconds window)
    {
        ssize_t sent = ::sendto(socket.descriptor->native_handle(), socket.query.data(), socket.query.size(),
            MSG_NOSIGNAL, reinterpret_cast<sockaddr const*>(&socket.destination), socket.destination_length);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (sent < 0) {
            debug_line(fmt::format("[lan-discovery] {}: send to {}: {}", interface.name, socket.destination_text,
                system_error_text(errno)));
            socket.state = QuerySocket::State::Done;
            return;
        }
        // Each socket's window starts at its own send; a window of zero waits for no reply.
        socket.buffer.assign(RECEIVE_BUFFER_SIZE, 0);
        // With a window of 3000 ms, a socket that takes its query 200 ms after the start had a
        // deadline of 3000 ms and now gets 3200 ms, so a late send does not shorten its listening.
        socket.deadline = SteadyClock::now() + window;
        socket.state
            = window > std::chrono::nanoseconds::zero() ? QuerySocket::State::Listening : QuerySocket::State::Done;
    }

    // Gives the sender's address with its port in host byte order, and writes the scope id through
    // the parameter: zero for IPv4, the kernel's value for IPv6. Any other address family gives
    // nothing, and the caller drops the datagram.
    std::optional<std::pair<IpAddress, uint16_t>> sender_of(sockaddr_storage const& from, uint32_t& scope_id)
    {
        if (from.ss_family == AF_INET) {
            auto const& v4 = reinterpret_cast<sockaddr_in const&>(from);
            Ipv4Address address {};
            std::memcpy(address.data(), &v4.sin_addr, 4);
            scope_id = 0;
            return std::pair { IpAddress(address), ntohs(v4.sin_port) };
        }
        if (from.ss_family == AF_INET6) {
            auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(from);
            Ipv6Address address {};
            std::memcpy(address.data(), &v6.sin6_addr, 16);
            scope_id = v6.sin6_scope_id;
            return std::pair { IpAddress(address), ntohs(v6.sin6_port) };
        }
        return std::nullopt;
    }

    // Reads every datagram that is waiting; a failed receive ends the socket's
    // listening and keeps what it found.
    void receive_waiting(
        QuerySocket& socket, size_t socket_number, DiscoveryInterface const& interface, BoxAdmission& admission)
    {
        while (socket.state == QuerySocket::State::Listening) {
            sockaddr_storage from {};
            socklen_t from_length = sizeof from;
            ssize_t received = ::recvfrom(socket.descriptor->native_handle(), socket.buffer.data(),
                socket.buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (received < 0) {
                // Nothing more is waiting, or a signal interrupted the read. The state stays
                // Listening, so ready() arms another wait and the socket is read again.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return;
                socket.state = QuerySocket::State::Done;
                return;
            }
            uint32_t scope_id = 0;
            auto sender = sender_of(from, scope_id);
            // The source is checked before the payload is parsed, so a datagram from an
            // unacceptable sender costs no parsing. A rejected datagram skips to the next one and
            // does not end the listening.
            if (!sender || !is_acceptable_reply_source(interface, sender->first, sender->second, scope_id))
                continue;
            auto records = parse_mdns_reply(
                std::span<uint8_t const>(socket.buffer.data(), static_cast<size_t>(received)), socket.id);
            if (!records)
                continue;
            // One reply can announce several services, and each is admitted or refused by itself.
            // The recorded address is the datagram's sender, not one taken from the records.
            for (auto& hit : find_service_hits(*records)) {
                DiscoveryFinding finding { std::move(hit.name), std::move(hit.host), interface.name, {}, hit.port,
                    sender->first };
                // admit() only reads the finding, so it can still be moved into the list
                // afterwards.
                if (admission.admit(finding, socket_number))
                    socket.findings.push_back(std::move(finding));
            }
        }
    }

    // One call's sockets, driven on the call's own strand until each one's window has
    // closed: every socket waits on the runtime's reactor and its window is a timer, so
    // the windows run side by side and no thread is held while they are open.
    class DiscoveryRun : public std::enable_shared_from_this<DiscoveryRun> {
    public:
        using Done = std::function<void(ErrorOr<std::vector<records::LanAppliance>>)>;

        DiscoveryRun(Runtime& runtime, std::vector<DiscoveryInterface> interfaces, std::vector<QuerySocket> sockets,
            std::chrono::nanoseconds window, Sequence reply_on, Done done)
            : m_strand(make_strand_executor(runtime))
            , m_interfaces(std::move(interfaces))
            , m_sockets(std::move(sockets))
            , m_window(window)
            , m_reply_on(std::move(reply_on))
            , m_done(std::move(done))
        {
        }

        // The run must already be held by a shared_ptr. Posting puts all later work on the strand,
        // which is why the sockets, the admission filter and the open count need no lock. From
        // here the handlers' copies of the pointer keep the run alive until its last wait has
        // completed.
        void start()
        {
            asio::post(m_strand, [self = shared_from_this()] { self->send_all(); });
        }

    private:
        void send_all()
        {
            m_started = SteadyClock::now();
            // Set to the full count before any socket can close. If all of three sends fail at
            // once, the closes inside the loop count 3, 2, 1, 0 and finish() runs a single time,
            // in the last round.
            m_open = m_sockets.size();
            for (size_t i = 0; i < m_sockets.size(); ++i) {
                auto& socket = m_sockets[i];
                socket.id = draw_query_id();
                socket.query = build_mdns_query(socket.id, SERVICE_TYPE, TYPE_PTR);
                // release() hands the descriptor over, so from here the stream_descriptor alone
                // closes it.
                socket.descriptor = std::make_unique<asio::posix::stream_descriptor>(m_strand, socket.fd.release());
                socket.timer = std::make_unique<asio::steady_timer>(m_strand);
                // A send the socket never takes gives up with the window, like listening.
                socket.deadline = m_started + m_window;
                try_send(socket, interface_of(socket), m_window);
                next(i);
            }
            // Otherwise the last socket to close ends the call.
            if (m_sockets.empty())
                finish();
        }

        DiscoveryInterface const& interface_of(QuerySocket const& socket) const
        {
            return m_interfaces[socket.interface_index];
        }

        // Arms what the socket waits for next in its state, or closes it.
        void next(size_t index)
        {
            auto& socket = m_sockets[index];
            if (socket.state == QuerySocket::State::Done)
                return close(index);
            // Setting a new expiry cancels the wait already pending on this timer; its handler
            // then gets an error and does nothing. That is how the send limit is replaced by the
            // listening window after a delayed send.
            socket.timer->expires_at(socket.deadline);
            socket.timer->async_wait([self = shared_from_this(), index](boost::system::error_code error) {
                if (!error)
                    self->window_closed(index);
            });
            // Waits for readiness and transfers nothing itself; the send or receive is done by the
            // plain socket calls in ready().
            auto wait = socket.state == QuerySocket::State::Sending ? asio::posix::descriptor_base::wait_write
                                                                    : asio::posix::descriptor_base::wait_read;
            socket.descriptor->async_wait(wait, [self = shared_from_this(), index](boost::system::error_code error) {
                if (!error)
                    self->ready(index);
            });
        }

        // Each wait fires once, so every path through here either arms the next one or closes the
        // socket.
        void ready(size_t index)
        {
            auto& socket = m_sockets[index];
            if (socket.state == QuerySocket::State::Done)
                return;
            // A window that closed while this wait was queued reads nothing more.
            if (SteadyClock::now() >= socket.deadline)
                return window_closed(index);
            if (socket.state == QuerySocket::State::Sending) {
                try_send(socket, interface_of(socket), m_window);
                // Goes through next() because the attempt may have changed both the state and the
                // deadline, or ended the socket.
                return next(index);
            }
            receive_waiting(socket, index, interface_of(socket), m_admission);
            if (socket.state == QuerySocket::State::Done)
                return close(index);
            // Only the read wait is renewed. The timer armed by next() is still running, and
            // receiving does not move the deadline.
            socket.descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                [self = shared_from_this(), index](boost::system::error_code error) {
                    if (!error)
                        self->ready(index);
                });
        }

        void window_closed(size_t index)
        {
            auto& socket = m_sockets[index];
            if (socket.state == QuerySocket::State::Done)
                return;
            // A timer whose handler was queued before the socket moved its deadline on.
            if (SteadyClock::now() < socket.deadline)
                return;
            // Running out of time is logged only for a query that was never sent; for a listening
            // socket it is the normal end.
            if (socket.state == QuerySocket::State::Sending)
                debug_line(fmt::format("[lan-discovery] {}: send to {}: {}", interface_of(socket).name,
                    socket.destination_text, system_error_text(ETIMEDOUT)));
            // Set before closing, so that a handler already queued for this socket returns at its
            // first check.
            socket.state = QuerySocket::State::Done;
            close(index);
        }

        // A socket is closed as soon as its own query has ended; the call ends with the
        // last one.
        void close(size_t index)
        {
            auto& socket = m_sockets[index];
            // A second call for the same socket finds it closed and returns, so each socket lowers
            // the open count once.
            if (!socket.descriptor || !socket.descriptor->is_open())
                return;
            boost::system::error_code ignored;
            // A timer left running would keep the whole run, and its callback, alive until the
            // deadline. Closing the descriptor likewise ends its pending wait with an error, which
            // the handler ignores.
            socket.timer->cancel();
            socket.descriptor->close(ignored);
            if (--m_open == 0)
                finish();
        }

        // Reached once per call, either from the close that brings the open count to zero or
        // directly when there were no sockets. It moves the findings and the callback out, so it
        // must not run twice.
        void finish()
        {
            // Sockets were opened interface by interface, the IPv6 one first: their order
            // is the merge order, whichever socket answered first.
            std::vector<DiscoveryFinding> findings;
            for (auto& socket : m_sockets) {
                for (auto& finding : socket.findings) {
                    // Filled in here rather than on receipt, since every finding of a socket
                    // shares its interface's addresses.
                    finding.local_ipv4 = interface_of(socket).ipv4_addresses;
                    findings.push_back(std::move(finding));
                }
            }
            auto merged = std::make_shared<std::vector<records::LanAppliance>>(merge_discovered(findings));
            // The lambda's captures are const when it runs, so the list sits behind a pointer
            // through which it can still be moved to the callback.
            m_reply_on.post([done = std::move(m_done), merged] { done(std::move(*merged)); });
        }

        asio::any_io_executor m_strand;
        std::vector<DiscoveryInterface> m_interfaces;
        // Never grows or shrinks once the run has started, so the handlers can name a socket by
        // its index.
        std::vector<QuerySocket> m_sockets;
        std::chrono::nanoseconds m_window;
        Sequence m_reply_on;
        Done m_done;
        // One filter for all sockets, so its limits apply to the call as a whole.
        BoxAdmission m_admission;
        SteadyClock::time_point m_started;
        // Sockets not yet closed; reaching zero ends the call.
        size_t m_open { 0 };
    };

    // Searches the whole list, which stays short, and keeps the order in which texts were first
    // seen.
    void append_unique(std::vector<std::string>& list, std::string text)
    {
        if (std::find(list.begin(), list.end(), text) == list.end())
            list.push_back(std::move(text));
    }

} // namespace

std::string serialize_lan_appliances(std::vector<records::LanAppliance> const& appliances)
{
    return json::write_text(appliances);
}

// Decides whether a finding is new and worth keeping, and remembers it if so. The service name
// plays no part: a box is its lower-cased host and port, so "Box.local" and "box.local" on port 80
// count as one.
bool BoxAdmission::admit(DiscoveryFinding const& finding, size_t socket)
{
    if (m_seen.size() >= MAX_FINDINGS)
        return false;
    auto key = std::pair { ascii::to_lower(finding.host), finding.port };
    // The box limit applies to new boxes only. A box already known still passes when the limit is
    // reached, so its further addresses and interfaces are not lost.
    if (!m_boxes.contains(key)) {
        if (m_boxes.size() >= MAX_BOXES)
            return false;
        m_boxes.insert(key);
    }
    // The socket number is part of the entry. The same box and source heard on sockets 0 and 1 is
    // admitted twice, which lets the merge list both interfaces, while a repeat on socket 0
    // returns false.
    return m_seen.emplace(socket, std::move(key.first), key.second, format_ip(finding.source)).second;
}

std::vector<records::LanAppliance> merge_discovered(std::vector<DiscoveryFinding> const& findings)
{
    // Keys compare by the lower-cased host's bytes, then by port.
    std::map<std::pair<std::string, uint16_t>, records::LanAppliance> merged;
    for (auto const& finding : findings) {
        auto key = std::pair { ascii::to_lower(finding.host), finding.port };
        // The first finding for a key supplies the name and the spelling of the host; later ones
        // add only addresses and interfaces. "Box.local" on eth0 and then "box.local" on wlan0,
        // with the same port and source, give one appliance called "Box.local" with one address
        // and two interfaces.
        auto [entry, inserted] = merged.try_emplace(std::move(key));
        auto& appliance = entry->second;
        if (inserted) {
            appliance.name = finding.name;
            appliance.host = finding.host;
            appliance.port = finding.port;
        }
        append_unique(appliance.addresses, format_ip(finding.source));
        append_unique(appliance.interfaces, finding.interface);
        for (auto const& local : finding.local_ipv4)
            append_unique(appliance.local_addresses, format_ipv4(local));
    }
    std::vector<records::LanAppliance> result;
    result.reserve(merged.size());
    // Walking the map yields the appliances sorted by key, so the output order does not depend on
    // which reply came first.
    for (auto& [key, appliance] : merged)
        result.push_back(std::move(appliance));
    return result;
}

// Zero is kept as given and makes a socket close right after its send. The limit is applied before
// the conversion to nanoseconds, where an arbitrary 64-bit count of milliseconds could overflow.
std::chrono::nanoseconds discovery_window(std::optional<uint64_t> timeout_ms)
{
    uint64_t milliseconds = timeout_ms ? std::min(*timeout_ms, MAX_WINDOW_MS) : DEFAULT_WINDOW_MS;
    return std::chrono::milliseconds(milliseconds);
}

bool is_acceptable_reply_source(
    DiscoveryInterface const& interface, IpAddress const& source, uint16_t source_port, uint32_t scope_id)
{
    // Either condition is enough: a reply from port 5353 is taken whatever its address, while one
    // from another port, say 40000, must come from an address on the interface's own link.
    return source_port == MDNS_PORT || is_on_interface_link(interface, source, scope_id);
}

// Returns without waiting for replies. Failing to list the interfaces is the one error reported; a
// socket that cannot be opened or used only narrows the search, and having no socket at all gives
// an empty list as a success.
void discover_boxes(Runtime& runtime, DiscoveryOptions const& options, Sequence reply_on,
    std::function<void(ErrorOr<std::vector<records::LanAppliance>>)> done)
{
    auto entries = options.list_addresses ? options.list_addresses() : list_interface_addresses();
    if (!entries) {
        auto error = entries.error().with_context("Unable to list network interfaces: ");
        // Posted rather than called directly, so the callback runs on the same sequence as a
        // successful result.
        return reply_on.post([done = std::move(done), error] { done(std::unexpected(error)); });
    }
    auto interfaces = select_discovery_interfaces(*entries);

    std::vector<QuerySocket> sockets;
    for (size_t i = 0; i < interfaces.size(); ++i)
        open_interface_sockets(interfaces, i, sockets);
    // Nothing here keeps the pointer: the run is held by its own queued handlers after start()
    // returns.
    std::make_shared<DiscoveryRun>(
        runtime, std::move(interfaces), std::move(sockets), options.window, std::move(reply_on), std::move(done))
        ->start();
}

void lan_discover_boxes(Runtime& runtime, std::optional<uint64_t> timeout_ms, Sequence reply_on,
    std::function<void(ErrorOr<OrderedJson>)> done)
{
    discover_boxes(runtime, { discovery_window(timeout_ms), {} }, std::move(reply_on),
        [done = std::move(done)](ErrorOr<std::vector<records::LanAppliance>> appliances) {
            // Runs on the reply sequence, so the conversion to JSON happens there and not on the
            // run's strand; an error is passed on without conversion.
            if (!appliances)
                return done(std::unexpected(std::move(appliances.error())));
            done(json::to_ordered_value(*appliances));
        });
}

} // namespace zephrin::discovery
