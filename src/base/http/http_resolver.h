#pragma once

// The name look-ups of the asynchronous HTTP client. Only the client's own .cpp files
// include this header.

#include "base/error.h"
#include "base/http/http_gate.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// c-ares's own declaration.
struct ares_addrinfo;

namespace zephrin::http::detail {

// How the name servers are asked, as the system's own resolver reads it from the
// `options` lines of /etc/resolv.conf and then the RES_OPTIONS variable: glibc's
// defaults and bounds (a wait of at most 30 s, at most 5 attempts, ndots at most 15).
struct NameServerOptions {
    // The wait for one name server's answer, in the first round over them.
    std::chrono::milliseconds timeout { std::chrono::seconds(5) };
    // The rounds over every name server.
    int attempts = 2;
    // The fewest dots that make a name tried as it is before the search domains.
    int ndots = 1;
    // Whether each look-up begins at another server.
    bool rotate = false;

    bool operator==(NameServerOptions const&) const = default;
};
NameServerOptions name_server_options(std::string_view resolv_conf, std::optional<std::string_view> res_options);

// Looks host names up for the requests of one runtime, through c-ares on the runtime's
// reactor instead of a thread per look-up: at most MAX_LOOKUPS run at once, each on a
// resolver channel of its own, and the rest wait in order of arrival. A look-up that is
// cancelled ends there: it leaves its queue, or its channel drops the query and takes
// the next, so a peer that never answers holds a bounded number of sockets and no
// thread, and a caller that gave up frees what it held at once. Names are read as the
// system reads them (/etc/hosts first, then the name servers of /etc/resolv.conf,
// unless set_name_servers named others); a name of /etc/hosts is answered at once,
// without waiting for a turn behind look-ups that go to a name server.
//
// Lives on one strand, the client's driver: every member is called there and every
// answer runs there, always as a task of its own, never inside the call that asked.
class NameResolver {
public:
    using Strand = GatedExecutor<boost::asio::strand<boost::asio::io_context::executor_type>>;
    // The addresses as numeric text (IPv6 without brackets), or the failure.
    using Done = std::function<void(ErrorOr<std::vector<std::string>>)>;

    static constexpr size_t MAX_LOOKUPS = 16;

    explicit NameResolver(Strand);
    ~NameResolver();
    NameResolver(NameResolver const&) = delete;
    NameResolver& operator=(NameResolver const&) = delete;

    // Looks `host` up; a `limit` above zero bounds the wait, queue included, and ends it
    // with ErrorKind::Timeout. Returns the look-up's id for cancel().
    uint64_t resolve(std::string host, std::chrono::milliseconds limit, Done);
    // Ends the look-up without an answer: its Done never runs.
    void cancel(uint64_t id);
    // Ends every look-up without an answer and lets go of the reactor; at the runtime's
    // shutdown, before the reactor goes.
    void shutdown();

    size_t running() const;
    size_t waiting() const { return m_waiting.size(); }

private:
    struct Slot;
    struct Waiting;
    struct Watch;

    void start_waiting();
    void start(Slot&, uint64_t id, Waiting);
    void answer(Slot&, int status, ares_addrinfo*);
    void free_slot(Slot&);
    void watch(Slot&, int fd, bool readable, bool writable);
    void arm(int fd, std::shared_ptr<Watch> const&);
    void arm_timer();
    void expire(uint64_t id);
    ErrorOr<void> open_channel(Slot&);
    // Hands the slot's channel its name servers beginning with the one whose turn it is,
    // when resolv.conf asks for `rotate`.
    void turn_servers(Slot&);
    std::vector<std::string> from_hosts_file(std::string const& host);

    Strand m_strand;
    bool m_stopping = false;
    bool m_start_posted = false;
    uint64_t m_next_id = 1;
    std::vector<std::unique_ptr<Slot>> m_slots;
    // By id, which is the order of arrival.
    std::map<uint64_t, Waiting> m_waiting;
    // Which slot runs a look-up, by its id.
    std::unordered_map<uint64_t, Slot*> m_running;
    std::unordered_map<int, std::shared_ptr<Watch>> m_watches;
    struct Timers;
    std::unique_ptr<Timers> m_timers;
    // Under `rotate`, the count whose remainder names the server the next look-up begins
    // at; chosen at random on first use.
    std::optional<size_t> m_next_server;
};

// Why c-ares could not be opened, empty when it is open (http_cares_library.cpp).
std::string cares_library_failure();

} // namespace zephrin::http::detail
