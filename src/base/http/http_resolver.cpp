#include "base/http/http_resolver.h"

#include "base/async/thread_checker.h"
#include "base/files/file_read.h"
#include "base/http/http_client.h"
#include "base/process/process.h"

#include <algorithm>
#include <ares.h>
#include <arpa/inet.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace zephrin::http {

namespace {

    std::mutex s_name_servers_lock;
    std::optional<std::string> s_name_servers;

} // namespace

void set_name_servers(std::optional<std::string> servers)
{
    std::lock_guard lock(s_name_servers_lock);
    s_name_servers = std::move(servers);
}

namespace detail {

    namespace asio = boost::asio;

    namespace {

        // c-ares makes its sockets through these, so that each is close-on-exec from
        // its first moment (no child started meanwhile on another thread inherits it)
        // and a write to a stream whose peer went away is an error, not a SIGPIPE.
        // With functions of ours c-ares sets no option itself: the sockets are made
        // non-blocking here.
        ares_socket_t open_socket(int domain, int type, int protocol, void*)
        {
            return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
        }
        int close_socket(ares_socket_t fd, void*) { return ::close(fd); }
        int connect_socket(ares_socket_t fd, sockaddr const* address, ares_socklen_t length, void*)
        {
            return ::connect(fd, address, length);
        }
        ares_ssize_t receive_from(
            ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from, ares_socklen_t* from_length, void*)
        {
            return ::recvfrom(fd, buffer, size, flags, from, from_length);
        }
        ares_ssize_t send_vector(ares_socket_t fd, iovec const* pieces, int count, void*)
        {
            msghdr message {};
            message.msg_iov = const_cast<iovec*>(pieces);
            message.msg_iovlen = static_cast<size_t>(count);
            return ::sendmsg(fd, &message, MSG_NOSIGNAL);
        }
        ares_socket_functions const SOCKET_FUNCTIONS
            = { &open_socket, &close_socket, &connect_socket, &receive_from, &send_vector };

        Error lookup_failure(std::string const& host)
        {
            Error error { fmt::format("Could not resolve host: {}", host), ErrorKind::Connect };
            error.detail = NAME_LOOKUP_DETAIL;
            return error;
        }

        std::vector<std::string> addresses_of(ares_addrinfo const* info)
        {
            std::vector<std::string> addresses;
            for (auto const* node = info ? info->nodes : nullptr; node; node = node->ai_next) {
                char text[INET6_ADDRSTRLEN] {};
                void const* address = nullptr;
                if (node->ai_family == AF_INET)
                    address = &reinterpret_cast<sockaddr_in const*>(node->ai_addr)->sin_addr;
                else if (node->ai_family == AF_INET6)
                    address = &reinterpret_cast<sockaddr_in6 const*>(node->ai_addr)->sin6_addr;
                if (!address || !::inet_ntop(node->ai_family, address, text, sizeof text))
                    continue;
                if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                    addresses.emplace_back(text);
            }
            return addresses;
        }

    } // namespace

    namespace {

        // One option of resolv.conf's `options` line or RES_OPTIONS, read as glibc reads
        // it: a number past the bound is the bound, an unknown option is passed over.
        void read_name_server_option(NameServerOptions& options, std::string_view option)
        {
            auto number_after = [&](std::string_view name, int bound) -> std::optional<int> {
                if (!option.starts_with(name))
                    return std::nullopt;
                int value = 0;
                auto const digits = option.substr(name.size());
                auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                if (error == std::errc::result_out_of_range)
                    return bound;
                if (error != std::errc() || value < 0)
                    value = 0;
                return std::min(value, bound);
            };
            if (auto ndots = number_after("ndots:", 15))
                options.ndots = *ndots;
            // glibc waits a second at the least, and makes at least one attempt.
            else if (auto timeout = number_after("timeout:", 30))
                options.timeout = std::chrono::seconds(std::max(*timeout, 1));
            else if (auto attempts = number_after("attempts:", 5))
                options.attempts = std::max(*attempts, 1);
            else if (option == "rotate")
                options.rotate = true;
        }

        void read_name_server_options(NameServerOptions& options, std::string_view words)
        {
            while (!words.empty()) {
                auto const start = words.find_first_not_of(" \t\r");
                if (start == std::string_view::npos)
                    return;
                words.remove_prefix(start);
                auto const end = std::min(words.find_first_of(" \t\r"), words.size());
                read_name_server_option(options, words.substr(0, end));
                words.remove_prefix(end);
            }
        }

        // resolv.conf is a few lines; a larger file is not the system's.
        constexpr uint64_t RESOLV_CONF_LIMIT = 64 * 1024;

        NameServerOptions system_name_server_options()
        {
            auto text = read_file_at_most("/etc/resolv.conf", RESOLV_CONF_LIMIT);
            auto const variable = process::environment_variable("RES_OPTIONS");
            return name_server_options(text ? std::string_view(*text) : std::string_view(),
                variable ? std::optional<std::string_view>(*variable) : std::nullopt);
        }

    } // namespace

    NameServerOptions name_server_options(std::string_view resolv_conf, std::optional<std::string_view> res_options)
    {
        NameServerOptions options;
        while (!resolv_conf.empty()) {
            auto const end = std::min(resolv_conf.find('\n'), resolv_conf.size());
            auto line = resolv_conf.substr(0, end);
            resolv_conf.remove_prefix(std::min(end + 1, resolv_conf.size()));
            constexpr std::string_view KEYWORD = "options";
            if (line.starts_with(KEYWORD) && line.size() > KEYWORD.size()
                && (line[KEYWORD.size()] == ' ' || line[KEYWORD.size()] == '\t'))
                read_name_server_options(options, line.substr(KEYWORD.size()));
        }
        if (res_options)
            read_name_server_options(options, *res_options);
        return options;
    }

    // A channel of c-ares that runs one look-up at a time, so that ending that one ends
    // nothing else.
    struct NameResolver::Slot {
        NameResolver* owner = nullptr;
        ares_channel channel = nullptr;
        // The look-up it runs; 0 while it runs none.
        uint64_t id = 0;
        std::string host;
        Done done;
        std::shared_ptr<asio::steady_timer> deadline;
        // The channel's name servers in the order it read them, kept when resolv.conf
        // asks for `rotate`: each look-up hands the channel the list turned to the
        // server whose turn it is (NameResolver::start).
        std::vector<ares_addr_port_node> servers;
    };

    struct NameResolver::Waiting {
        std::string host;
        Done done;
        std::shared_ptr<asio::steady_timer> deadline;
    };

    // A socket c-ares asked us to watch. The descriptor never owns it: c-ares closes
    // its sockets itself, after it has told us to forget them.
    struct NameResolver::Watch {
        Watch(Strand const& strand, int fd, Slot* owner)
            : descriptor(strand, fd)
            , slot(owner)
        {
        }
        asio::posix::stream_descriptor descriptor;
        Slot* slot;
        bool want_read = false;
        bool want_write = false;
        bool reading = false;
        bool writing = false;
        bool gone = false;
    };

    struct NameResolver::Timers {
        explicit Timers(Strand const& strand)
            : retries(strand)
        {
        }
        // When c-ares next has to ask again or give up.
        asio::steady_timer retries;
    };

    NameResolver::NameResolver(Strand strand)
        : m_strand(std::move(strand))
        , m_timers(std::make_unique<Timers>(m_strand))
    {
    }

    NameResolver::~NameResolver() { shutdown(); }

    size_t NameResolver::running() const { return m_running.size(); }

    uint64_t NameResolver::resolve(std::string host, std::chrono::milliseconds limit, Done done)
    {
        DEBUG_VERIFY(m_strand.running_in_this_thread());
        uint64_t const id = m_next_id++;
        if (auto listed = from_hosts_file(host); !listed.empty()) {
            asio::post(m_strand, [done = std::move(done), listed = std::move(listed)] { done(listed); });
            return id;
        }
        Waiting waiting { std::move(host), std::move(done), nullptr };
        if (limit.count() > 0) {
            waiting.deadline = std::make_shared<asio::steady_timer>(m_strand);
            waiting.deadline->expires_after(limit);
            waiting.deadline->async_wait([this, id](boost::system::error_code error) {
                if (!error && !m_stopping)
                    expire(id);
            });
        }
        m_waiting.emplace(id, std::move(waiting));
        start_waiting();
        return id;
    }

    void NameResolver::cancel(uint64_t id)
    {
        DEBUG_VERIFY(m_strand.running_in_this_thread());
        if (m_waiting.erase(id))
            return;
        auto found = m_running.find(id);
        if (found == m_running.end())
            return;
        Slot& slot = *found->second;
        free_slot(slot);
        // The query's answer, called now with ARES_ECANCELLED, finds its slot free.
        ares_cancel(slot.channel);
        arm_timer();
        start_waiting();
    }

    void NameResolver::expire(uint64_t id)
    {
        Done done;
        std::string host;
        if (auto waiting = m_waiting.find(id); waiting != m_waiting.end()) {
            done = std::move(waiting->second.done);
            m_waiting.erase(waiting);
        } else if (auto found = m_running.find(id); found != m_running.end()) {
            done = std::move(found->second->done);
            cancel(id);
        }
        if (!done)
            return;
        asio::post(m_strand, [done = std::move(done)] {
            // libcurl's words for the same time-out.
            done(std::unexpected(Error { "Resolving timed out", ErrorKind::Timeout }));
        });
    }

    void NameResolver::shutdown()
    {
        if (m_stopping)
            return;
        m_stopping = true;
        m_timers->retries.cancel();
        for (auto& [fd, watch] : m_watches) {
            watch->gone = true;
            watch->descriptor.release();
        }
        m_watches.clear();
        m_waiting.clear();
        m_running.clear();
        for (auto& slot : m_slots) {
            slot->id = 0;
            slot->done = {};
            slot->deadline.reset();
            if (slot->channel)
                ares_destroy(std::exchange(slot->channel, nullptr));
        }
    }

    void NameResolver::start_waiting()
    {
        while (!m_stopping && !m_waiting.empty()) {
            Slot* free = nullptr;
            for (auto& slot : m_slots) {
                if (slot->id == 0) {
                    free = slot.get();
                    break;
                }
            }
            if (!free) {
                if (m_slots.size() == MAX_LOOKUPS)
                    return;
                m_slots.push_back(std::make_unique<Slot>());
                free = m_slots.back().get();
                free->owner = this;
            }
            auto first = m_waiting.begin();
            uint64_t const id = first->first;
            Waiting waiting = std::move(first->second);
            m_waiting.erase(first);
            start(*free, id, std::move(waiting));
        }
    }

    ErrorOr<void> NameResolver::open_channel(Slot& slot)
    {
        // Until the library opens, each look-up fails with the loader's reason and the
        // next one tries again.
        static std::mutex s_initialising;
        static bool s_initialised = false;
        {
            std::lock_guard lock(s_initialising);
            if (!s_initialised) {
                if (int initialised = ares_library_init(ARES_LIB_INIT_ALL); initialised != ARES_SUCCESS) {
                    auto failure = cares_library_failure();
                    return std::unexpected(Error {
                        fmt::format("cannot look names up: {}", failure.empty() ? ares_strerror(initialised) : failure),
                        ErrorKind::Connect });
                }
                s_initialised = true;
            }
        }
        ares_options options {};
        options.sock_state_cb = [](void* data, ares_socket_t fd, int readable, int writable) {
            auto* slot = static_cast<Slot*>(data);
            slot->owner->watch(*slot, fd, readable != 0, writable != 0);
        };
        options.sock_state_cb_data = &slot;
        // c-ares reads resolv.conf's name servers and search domains itself, but not
        // every option glibc follows (this version knows neither `timeout:` nor
        // `attempts:`), so a silent first server would hold each look-up for its own
        // five seconds and four rounds.
        auto const system = system_name_server_options();
        options.timeout = static_cast<int>(system.timeout.count());
        options.tries = system.attempts;
        options.ndots = system.ndots;
        int const mask
            = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_NOROTATE;
        int const made = ares_init_options(&slot.channel, &options, mask);
        if (made != ARES_SUCCESS) {
            slot.channel = nullptr;
            return std::unexpected(
                Error { fmt::format("cannot look names up: {}", ares_strerror(made)), ErrorKind::Connect });
        }
        ares_set_socket_functions(slot.channel, &SOCKET_FUNCTIONS, nullptr);
        std::optional<std::string> servers;
        {
            std::lock_guard lock(s_name_servers_lock);
            servers = s_name_servers;
        }
        if (servers)
            ares_set_servers_ports_csv(slot.channel, servers->c_str());
        slot.servers.clear();
        ares_addr_port_node* listed = nullptr;
        if (system.rotate && ares_get_servers_ports(slot.channel, &listed) == ARES_SUCCESS) {
            for (auto const* node = listed; node; node = node->next)
                slot.servers.push_back(*node);
            ares_free_data(listed);
        }
        return {};
    }

    void NameResolver::turn_servers(Slot& slot)
    {
        // glibc's `rotate` starts a look-up's questions, both families' alike, at one
        // server and the next look-up at the next server, from a first chosen at random;
        // c-ares's own rotates per question instead (an A to the first server, its AAAA
        // to the second), so it is asked for none and handed the turned list.
        if (slot.servers.size() < 2)
            return;
        if (!m_next_server)
            m_next_server = std::random_device {}();
        size_t const first = (*m_next_server)++ % slot.servers.size();
        std::vector<ares_addr_port_node> turned;
        turned.reserve(slot.servers.size());
        for (size_t at = 0; at < slot.servers.size(); ++at)
            turned.push_back(slot.servers[(first + at) % slot.servers.size()]);
        for (size_t at = 0; at < turned.size(); ++at)
            turned[at].next = at + 1 < turned.size() ? &turned[at + 1] : nullptr;
        // No query of the slot is under way (it runs one look-up at a time), so c-ares
        // takes the list.
        ares_set_servers_ports(slot.channel, turned.data());
    }

    // The addresses /etc/hosts gives the name: a read of a small file, as c-ares makes
    // for every look-up anyway, through the first slot's channel (it opens no socket).
    std::vector<std::string> NameResolver::from_hosts_file(std::string const& host)
    {
        if (m_slots.empty()) {
            m_slots.push_back(std::make_unique<Slot>());
            m_slots.back()->owner = this;
        }
        Slot& first = *m_slots.front();
        if (!first.channel && !open_channel(first))
            return {};
        std::vector<std::string> addresses;
        for (int family : { AF_INET, AF_INET6 }) {
            hostent* entry = nullptr;
            if (ares_gethostbyname_file(first.channel, host.c_str(), family, &entry) != ARES_SUCCESS || !entry)
                continue;
            for (char** address = entry->h_addr_list; address && *address; ++address) {
                char text[INET6_ADDRSTRLEN] {};
                if (::inet_ntop(entry->h_addrtype, *address, text, sizeof text)
                    && std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                    addresses.emplace_back(text);
            }
            ares_free_hostent(entry);
        }
        return addresses;
    }

    void NameResolver::start(Slot& slot, uint64_t id, Waiting waiting)
    {
        if (!slot.channel) {
            if (auto opened = open_channel(slot); !opened) {
                asio::post(m_strand,
                    [done = std::move(waiting.done), error = opened.error()] { done(std::unexpected(error)); });
                return;
            }
        }
        slot.id = id;
        slot.host = std::move(waiting.host);
        slot.done = std::move(waiting.done);
        slot.deadline = std::move(waiting.deadline);
        m_running.emplace(id, &slot);
        turn_servers(slot);
        ares_addrinfo_hints hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // libcurl tries the addresses itself, both families side by side; c-ares's
        // ordering would open a socket per address to find its source.
        hints.ai_flags = ARES_AI_NOSORT;
        // The answer may come inside this call (a name of /etc/hosts).
        ares_getaddrinfo(
            slot.channel, slot.host.c_str(), nullptr, &hints,
            [](void* data, int status, int, ares_addrinfo* info) {
                auto* slot = static_cast<Slot*>(data);
                slot->owner->answer(*slot, status, info);
            },
            &slot);
        arm_timer();
    }

    void NameResolver::answer(Slot& slot, int status, ares_addrinfo* info)
    {
        std::vector<std::string> addresses = status == ARES_SUCCESS ? addresses_of(info) : std::vector<std::string> {};
        if (info)
            ares_freeaddrinfo(info);
        if (slot.id == 0 || m_stopping)
            return;
        auto done = std::move(slot.done);
        std::string host = slot.host;
        free_slot(slot);
        asio::post(m_strand, [done = std::move(done), host = std::move(host), addresses = std::move(addresses)] {
            if (addresses.empty())
                return done(std::unexpected(lookup_failure(host)));
            done(addresses);
        });
        // The next look-up starts once c-ares has left this callback.
        if (!std::exchange(m_start_posted, true)) {
            asio::post(m_strand, [this] {
                m_start_posted = false;
                start_waiting();
            });
        }
    }

    void NameResolver::free_slot(Slot& slot)
    {
        m_running.erase(slot.id);
        slot.id = 0;
        slot.done = {};
        slot.deadline.reset();
    }

    void NameResolver::watch(Slot& slot, int fd, bool readable, bool writable)
    {
        if (m_stopping)
            return;
        auto found = m_watches.find(fd);
        if (!readable && !writable) {
            if (found != m_watches.end()) {
                found->second->gone = true;
                found->second->descriptor.release();
                m_watches.erase(found);
            }
            return;
        }
        std::shared_ptr<Watch> watch;
        if (found == m_watches.end()) {
            watch = std::make_shared<Watch>(m_strand, fd, &slot);
            m_watches.emplace(fd, watch);
        } else {
            watch = found->second;
        }
        watch->want_read = readable;
        watch->want_write = writable;
        arm(fd, watch);
    }

    // Waits for what c-ares wants of the socket. The reactor reports edges, so a socket
    // that is ready already is handed over at once.
    void NameResolver::arm(int fd, std::shared_ptr<Watch> const& watch)
    {
        auto arm_one = [&](bool wanted, bool& waiting, asio::posix::descriptor_base::wait_type type, short event,
                           bool is_read) {
            if (!wanted || waiting)
                return;
            waiting = true;
            auto done = [this, fd, watch, &waiting, is_read](boost::system::error_code error) {
                waiting = false;
                if (watch->gone || m_stopping || error == asio::error::operation_aborted)
                    return;
                ares_process_fd(watch->slot->channel, is_read ? fd : ARES_SOCKET_BAD, is_read ? ARES_SOCKET_BAD : fd);
                if (!watch->gone)
                    arm(fd, watch);
                arm_timer();
            };
            pollfd ready { fd, event, 0 };
            if (::poll(&ready, 1, 0) > 0)
                asio::post(m_strand, [done] { done({}); });
            else
                watch->descriptor.async_wait(type, done);
        };
        arm_one(watch->want_read, watch->reading, asio::posix::descriptor_base::wait_read, POLLIN, true);
        arm_one(watch->want_write, watch->writing, asio::posix::descriptor_base::wait_write, POLLOUT, false);
    }

    void NameResolver::arm_timer()
    {
        if (m_stopping)
            return;
        std::optional<std::chrono::microseconds> soonest;
        for (auto const& slot : m_slots) {
            if (slot->id == 0 || !slot->channel)
                continue;
            timeval left {};
            if (!ares_timeout(slot->channel, nullptr, &left))
                continue;
            auto wait = std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
            if (!soonest || wait < *soonest)
                soonest = wait;
        }
        if (!soonest) {
            m_timers->retries.cancel();
            return;
        }
        m_timers->retries.expires_after(*soonest);
        m_timers->retries.async_wait([this](boost::system::error_code error) {
            if (error || m_stopping)
                return;
            for (auto const& slot : m_slots) {
                if (slot->id != 0 && slot->channel)
                    ares_process_fd(slot->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            }
            arm_timer();
        });
    }

} // namespace detail

} // namespace zephrin::http
