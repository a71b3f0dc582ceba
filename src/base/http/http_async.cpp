#include "base/http/http_async.h"

#include "base/http/http_exchange.h"
#include "base/http/http_resolver.h"
#include "base/http/http_stream_window.h"
#include "base/process/descriptors.h"

#include "base/async/runtime_asio.h"
#include "base/async/shutdown_hook.h"
#include "base/async/thread_checker.h"
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zephrin::http {

namespace asio = boost::asio;

namespace {
    // The most a whole body's buffer is made for at once on the head's word.
    constexpr uint64_t WHOLE_BODY_RESERVE = 16 * 1024 * 1024;

    // The most connections the runtime's requests hold open at once (past it a request
    // waits for one to end): a quarter of the descriptors the process may open, within
    // bounds, so that requests a peer holds open never take the descriptors the
    // program needs for its own files and children.
    size_t connection_ceiling()
    {
        rlimit descriptors {};
        rlim_t allowed = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
            allowed = descriptors.rlim_cur;
        return static_cast<size_t>(std::clamp<rlim_t>(allowed / 4, 4, 1024));
    }

    // The most of the ceiling one host's requests hold at once, so that a host that
    // never answers leaves the rest to the others.
    size_t host_share_of(size_t ceiling) { return std::max<size_t>(ceiling / 4, 1); }

    // The descriptors open now, but the one the listing itself reads through.
    std::set<int> open_descriptors()
    {
        std::set<int> descriptors;
        DIR* folder = ::opendir("/proc/self/fd");
        if (!folder)
            return descriptors;
        while (dirent* entry = ::readdir(folder)) {
            int fd = -1;
            std::string_view name = entry->d_name;
            if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd != ::dirfd(folder))
                descriptors.insert(fd);
        }
        ::closedir(folder);
        return descriptors;
    }

    // libcurl makes a multi handle's wake-up pair of sockets without close-on-exec, so
    // every child the program starts, and the program itself after a restart (an exec),
    // would hold it. The descriptors that appeared meanwhile are made close-on-exec; any
    // other thread's among them is one already.
    CURLM* make_multi_handle()
    {
        auto const before = open_descriptors();
        CURLM* multi = curl_multi_init();
        for (int fd : open_descriptors()) {
            if (before.contains(fd))
                continue;
            if (int flags = ::fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC))
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        return multi;
    }
}
using namespace detail;

namespace detail {

    class AsyncTransfer;

    // The runtime's curl multi handle and everything that drives it, as a service of
    // the workers' pool: it goes with the pool, after the pool's threads have been
    // joined and before the reactor its descriptors use. Every member runs on the
    // strand, which is the only place curl's multi functions are called from.
    //
    // On a runtime of several worker threads, the strand is that of a loop of its own
    // with one thread, which waits in a reactor of its own: a socket that becomes ready
    // is read by the thread that saw it, and a request handed over wakes that thread
    // alone. On the workers' shared loop, every completion that leaves work queued first
    // wakes a second worker to take the reactor over, and a request handed over woke one
    // worker that woke another, each a wake-up on the way from a page's call to its
    // answer. Like a worker, the thread gives way to a fresh one once it has been idle
    // for the runtime's keep-alive, so that what its cache of freed blocks holds goes
    // back to the heap. The thread ends when the runtime's shutdown begins, so nothing
    // of it runs after. A runtime its caller turns (one worker) drives curl on its
    // workers, where turn() reaches it.
    class Driver final : public asio::execution_context::service {
    public:
        using key_type = Driver;
        static inline asio::execution_context::id id;

        // Without the runtime (asio's own way of making a service): on the shared loop.
        explicit Driver(asio::execution_context& context)
            : Driver(context, nullptr)
        {
        }
        Driver(asio::execution_context& context, Runtime* runtime)
            : service(context)
            , m_own(runtime && runtime->worker_count() > 1 ? std::make_unique<asio::io_context>(1) : nullptr)
            , m_strand(asio::make_strand(
                           m_own ? m_own->get_executor() : static_cast<asio::io_context&>(context).get_executor()),
                  &m_gate)
            , m_timer(m_strand)
            , m_sequence(std::make_shared<StrandOfDriver>(m_strand))
            , m_ceiling(connection_ceiling())
            , m_host_share(host_share_of(m_ceiling))
        {
            if (m_own) {
                m_keep_running.emplace(m_own->get_executor());
                m_thread.emplace(*m_own, keep_alive_of(*runtime));
                m_thread->start(1);
                m_shutdown_hook = on_shutdown(*runtime, [this] { stop_own_thread(); });
            }
        }

        ~Driver() override
        {
            if (m_multi)
                curl_multi_cleanup(m_multi);
        }

        // On the strand: the multi handle, made by the first request that finds the
        // library and a descriptor for it; until then each request fails with the
        // reason, and the next one tries again.
        ErrorOr<void> ready()
        {
            if (m_multi)
                return {};
            TRY(initialise_curl());
            errno = 0;
            m_multi = make_multi_handle();
            if (!m_multi) {
                int const error = errno;
                auto failure = curl_library_failure();
                if (!failure.empty())
                    return std::unexpected(
                        make_http_error(ErrorKind::Failed, "the HTTP client is unavailable: " + failure));
                return std::unexpected(make_http_error(ErrorKind::Io,
                    "the HTTP client cannot start: " + (error ? os_error_text(error) : std::string("no memory")),
                    error));
            }
            // libcurl makes the multi handle's wake-up socket pair without close-on-exec
            // and has no option to ask for it.
            descriptors::close_on_exec_all_but_inherited();
            curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Driver::socket_callback);
            curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Driver::timer_callback);
            curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
            // The requests are held below the ceiling before they reach curl (take_room);
            // at it, curl closes an idle connection to make room for a new one.
            curl_multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(m_ceiling));
            return {};
        }

        // Room for a connection, counted per request from the moment it joins the multi
        // handle until its hop leaves it: at most m_ceiling in all and m_host_share for
        // one host (scheme, name and port), whose requests then wait in order of
        // arrival while the others go on. On the strand.
        enum class Room {
            Taken,
            HostFull, // the host holds its share
            AllFull, // the ceiling is reached
        };
        Room take_room(std::string const& host)
        {
            if (m_room_total >= m_ceiling)
                return Room::AllFull;
            auto held = m_room_held.find(host);
            if (held != m_room_held.end() && held->second >= m_host_share)
                return Room::HostFull;
            if (held == m_room_held.end())
                held = m_room_held.emplace(host, 0).first;
            ++held->second;
            ++m_room_total;
            return Room::Taken;
        }
        void give_back_room(std::string const& host)
        {
            if (auto held = m_room_held.find(host); held != m_room_held.end() && --held->second == 0)
                m_room_held.erase(held);
            --m_room_total;
            hand_out_room();
        }
        using RoomWaiters = std::list<std::shared_ptr<AsyncTransfer>>;
        RoomWaiters::iterator wait_for_room(std::shared_ptr<AsyncTransfer> transfer)
        {
            return m_room_waiters.insert(m_room_waiters.end(), std::move(transfer));
        }
        void stop_waiting_for_room(RoomWaiters::iterator waiter) { m_room_waiters.erase(waiter); }
        // The text of a request that waited for room until its time limit.
        Error room_wait_failure(std::string const& host) const
        {
            std::string text = m_room_total >= m_ceiling
                ? fmt::format(
                    "waiting for a free connection: the program's limit of {} open connections is reached", m_ceiling)
                : fmt::format(
                    "waiting for a free connection: the program's limit of {} open connections to {} is reached",
                    m_host_share, host);
            auto error = make_http_error(ErrorKind::Timeout, std::move(text));
            error.detail = CONNECTION_WAIT_DETAIL;
            return error;
        }

        using Strand = GatedExecutor<asio::strand<asio::io_context::executor_type>>;
        Strand const& strand() const { return m_strand; }
        Sequence const& sequence() const { return m_sequence; }
        CURLM* multi() const { return m_multi; }
        bool stopping() const { return m_stopping; }
        size_t in_flight() const { return m_count->load(); }
        // Shared with the transfers, whose last owner may be a task of a sequence
        // that outlives the runtime.
        std::shared_ptr<std::atomic<size_t>> const& counter() const { return m_count; }
        // The connections of the requests sent without a client, one pool per trust set.
        ConnectionPools& pools() { return m_pools; }
        NameResolver& resolver() { return m_resolver; }

        // On the strand: the transfer's current easy handle joins the multi handle, and
        // curl starts on it at once when it asks to (it always does for a new handle),
        // unless curl is running already (a redirect's next hop, begun as the last
        // ends): a task of its own then, as before.
        void add(CURL* easy, std::shared_ptr<AsyncTransfer> transfer)
        {
            m_transfers.emplace(easy, std::move(transfer));
            m_adding = true;
            curl_multi_add_handle(m_multi, easy);
            m_adding = false;
            if (std::exchange(m_due_now, false)) {
                if (m_acting)
                    post_timeout_action();
                else
                    act(CURL_SOCKET_TIMEOUT, 0);
            }
        }
        // On the strand, never from inside a curl callback.
        void remove(CURL* easy)
        {
            curl_multi_remove_handle(m_multi, easy);
            m_transfers.erase(easy);
        }

        // A request the caller starts: its first turn of curl runs on the calling thread when
        // nobody drives curl meanwhile and the turn is short (see begin_here), else as a task
        // of the strand.
        void begin(std::shared_ptr<AsyncTransfer> const& transfer);

    private:
        // A socket curl asked us to watch. The descriptor never owns it: curl closes
        // its sockets itself, after it has told us to forget them.
        struct Watch {
            Watch(Strand const& strand, curl_socket_t fd)
                : descriptor(strand, fd)
            {
            }
            asio::posix::stream_descriptor descriptor;
            int wanted = 0;
            bool reading = false;
            bool writing = false;
            bool gone = false;
        };

        void shutdown() override
        {
            stop_own_thread();
            // A thread that starts a request may be in a turn of curl of its own still.
            auto stop = [this] { stop_under_gate(); };
            m_gate.run(stop);
        }

        void stop_under_gate()
        {
            m_stopping = true;
            m_timer.cancel();
            m_resolver.shutdown();
            for (auto& [fd, watch] : m_watches) {
                watch->gone = true;
                watch->descriptor.release();
            }
            m_watches.clear();
            auto waiters = std::move(m_room_waiters);
            for (auto& transfer : waiters)
                abandon_waiting(*transfer);
            auto transfers = std::move(m_transfers);
            for (auto& [easy, transfer] : transfers) {
                if (m_multi)
                    curl_multi_remove_handle(m_multi, easy);
            }
            abandon_all(transfers);
        }

        static void abandon_all(std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>>&);
        static void abandon_waiting(AsyncTransfer&);
        void hand_out_room();

        // Ends the loop of its own (what is queued on it stays, unrun, until the service
        // goes) and joins its thread. The thread that shuts the runtime down, or the
        // service's own shutdown after it; never that thread itself.
        void stop_own_thread()
        {
            std::lock_guard lock(m_stop_mutex);
            if (!m_own)
                return;
            m_keep_running.reset();
            m_own->stop();
            if (m_thread)
                m_thread->join();
        }

        static int socket_callback(CURL*, curl_socket_t fd, int what, void* self_pointer, void*)
        {
            auto* self = static_cast<Driver*>(self_pointer);
            if (self->m_stopping)
                return 0;
            auto found = self->m_watches.find(fd);
            if (what == CURL_POLL_REMOVE) {
                if (found != self->m_watches.end()) {
                    found->second->gone = true;
                    found->second->descriptor.release();
                    self->m_watches.erase(found);
                }
                return 0;
            }
            std::shared_ptr<Watch> watch;
            if (found == self->m_watches.end()) {
                watch = std::make_shared<Watch>(self->m_strand, fd);
                self->m_watches.emplace(fd, watch);
            } else {
                watch = found->second;
            }
            watch->wanted = what;
            self->arm(fd, watch);
            return 0;
        }

        static int timer_callback(CURLM*, long timeout_ms, void* self_pointer)
        {
            auto* self = static_cast<Driver*>(self_pointer);
            if (self->m_stopping)
                return 0;
            self->m_timer.cancel();
            if (timeout_ms < 0)
                return 0;
            if (timeout_ms == 0) {
                // "At once" (a request just added, a connection ready): right after the
                // call that added it, or the strand's next task, instead of a round through
                // the reactor's timer queue and a wake-up of its thread. A run that finds
                // nothing due does nothing.
                if (self->m_adding)
                    self->m_due_now = true;
                else
                    self->post_timeout_action();
                return 0;
            }
            self->m_timer.expires_after(std::chrono::milliseconds(timeout_ms));
            self->m_timer.async_wait([self](boost::system::error_code error) {
                if (!error && !self->m_stopping)
                    self->act(CURL_SOCKET_TIMEOUT, 0);
            });
            return 0;
        }

        // Waits for what curl wants of the socket. The reactor reports edges, and curl
        // may leave bytes unread (a paused transfer, a burst larger than it reads at
        // once), so a socket that is ready already is handed back at once.
        void arm(curl_socket_t fd, std::shared_ptr<Watch> const& watch)
        {
            auto arm_one
                = [&](bool& waiting, int flag, asio::posix::descriptor_base::wait_type type, short event, int select) {
                      if (!(watch->wanted & flag) || waiting)
                          return;
                      waiting = true;
                      auto done = [this, fd, watch, &waiting, select](boost::system::error_code error) {
                          waiting = false;
                          if (watch->gone || m_stopping || error == asio::error::operation_aborted)
                              return;
                          act(fd, error ? CURL_CSELECT_ERR : select);
                          if (!watch->gone)
                              arm(fd, watch);
                      };
                      pollfd ready { fd, event, 0 };
                      if (::poll(&ready, 1, 0) > 0)
                          asio::post(m_strand, [done] { done({}); });
                      else
                          watch->descriptor.async_wait(type, done);
                  };
            arm_one(watch->reading, CURL_POLL_IN, asio::posix::descriptor_base::wait_read, POLLIN, CURL_CSELECT_IN);
            arm_one(watch->writing, CURL_POLL_OUT, asio::posix::descriptor_base::wait_write, POLLOUT, CURL_CSELECT_OUT);
        }

        void post_timeout_action()
        {
            asio::post(m_strand, [this] {
                if (!m_stopping)
                    act(CURL_SOCKET_TIMEOUT, 0);
            });
        }

        void act(curl_socket_t fd, int events)
        {
            int running = 0;
            bool const outer = !std::exchange(m_acting, true);
            curl_multi_socket_action(m_multi, fd, events, &running);
            turn_done();
            if (outer)
                m_acting = false;
        }

    public:
        // On the strand, inside a turn of curl: `transfer` holds body bytes to post.
        void unposted(std::shared_ptr<AsyncTransfer> transfer) { m_holding_bytes.push_back(std::move(transfer)); }
        // On the strand, after curl has run: the bytes it received go to their consumers,
        // then the transfers it ended complete, so a body's last piece is posted before
        // its completion.
        void turn_done();

    private:
        void finish_done();

        // The driver's strand as a sequence, for callers whose handlers run straight after
        // the turn of curl that produced them (client_sequence()).
        class StrandOfDriver final : public Sequence::Impl {
        public:
            explicit StrandOfDriver(Strand strand)
                : m_strand(std::move(strand))
            {
            }
            void post(std::function<void()> task) override
            {
                asio::post(
                    m_strand, [self = shared_from_this(), task = std::move(task)] { Sequence(self).run_here(task); });
            }
            bool is_current() const override { return m_strand.running_in_this_thread(); }

        private:
            Strand m_strand;
        };

        // The loop of its own and its thread (see the class), or none.
        std::unique_ptr<asio::io_context> m_own;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_keep_running;
        std::optional<ServingThreads> m_thread;
        std::mutex m_stop_mutex;
        std::shared_ptr<void> m_shutdown_hook;
        DriveGate m_gate;
        // Begins posted to the strand and not yet run. While there are any, a caller's
        // request is posted behind them too: requests begin in the order they were
        // started, so one started later never takes the room of one started before.
        std::atomic<size_t> m_begins_waiting { 0 };
        Strand m_strand;
        asio::steady_timer m_timer;
        NameResolver m_resolver { m_strand };
        Sequence m_sequence;
        CURLM* m_multi = nullptr;
        bool m_stopping = false;
        // Inside curl_multi_add_handle, whose "at once" is acted on when it returns.
        bool m_adding = false;
        bool m_due_now = false;
        // Inside act() or turn_done(): a hop added there (a redirect's next) starts as a
        // task of its own, after the turn that ended the last one.
        bool m_acting = false;
        std::shared_ptr<std::atomic<size_t>> m_count = std::make_shared<std::atomic<size_t>>(0);
        std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> m_watches;
        std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>> m_transfers;
        std::vector<std::shared_ptr<AsyncTransfer>> m_holding_bytes;
        ConnectionPools m_pools;
        size_t const m_ceiling;
        size_t const m_host_share;
        size_t m_room_total = 0;
        std::unordered_map<std::string, size_t> m_room_held;
        RoomWaiters m_room_waiters;

        friend class AsyncTransfer;
    };

    // A request or look-up that cannot begin still answers on its caller's sequence.
    template<typename Done> void post_failure(Sequence& reply_on, Done done, Error error)
    {
        reply_on.post([done = std::move(done), error = std::move(error)] {
            if (done)
                done(std::unexpected(error));
        });
    }

    // Made once, by the first of the threads that come for it. Its loop needs an epoll
    // descriptor and an eventfd, which asio reports missing only by throwing: a process out
    // of descriptors gets the reason, and the next request tries again.
    ErrorOr<Driver*> driver_of(Runtime& runtime)
    {
        auto& context = asio::query(worker_executor(runtime), asio::execution::context);
        if (!asio::has_service<Driver>(context)) {
            static std::mutex making;
            std::lock_guard lock(making);
            if (!asio::has_service<Driver>(context)) {
                try {
                    return &asio::make_service<Driver>(context, &runtime);
                } catch (boost::system::system_error const& failure) {
                    int const error = failure.code().value();
                    return std::unexpected(
                        make_http_error(ErrorKind::Io, "the HTTP client cannot start: " + os_error_text(error), error));
                }
            }
        }
        return &asio::use_service<Driver>(context);
    }

    // One request, from its first hop to its completion. Lives on the driver's strand;
    // only its handlers run on the caller's sequence. Held by the driver while a hop is
    // in the multi handle, and by the tasks posted for it.
    class AsyncTransfer final : public std::enable_shared_from_this<AsyncTransfer> {
    public:
        enum class State {
            Running, // a hop is in the multi handle (or about to join it)
            Done, // the completion has been posted; nothing more happens
        };

        AsyncTransfer(Driver& driver, Request request, Hop hop, std::shared_ptr<ClientShared const> client,
            Sequence reply_on, Completion completion, Handlers handlers)
            : m_driver(driver)
            , m_request(std::move(request))
            , m_hop(std::move(hop))
            , m_client(std::move(client))
            , m_reply_on(std::move(reply_on))
            , m_completion(std::move(completion))
            , m_handlers(std::move(handlers))
            , m_inline(m_reply_on == driver.sequence())
            , m_idle_timer(std::in_place, driver.strand())
        {
            m_counter = m_driver.counter();
            ++*m_counter;
            m_extra_roots = process_extra_roots();
            if (!m_request.extra_root_certificates.empty())
                m_request_roots = shared_root_certificates(m_request.extra_root_certificates);
        }

        ~AsyncTransfer() { --*m_counter; }

        RequestHandle handle() { return RequestHandle(weak_from_this()); }

        // On the strand.
        void begin_hop()
        {
            DEBUG_VERIFY(m_driver.strand().running_in_this_thread());
            if (m_state == State::Done)
                return;
            if (m_driver.stopping())
                return;
            if (auto ready = m_driver.ready(); !ready)
                return finish(std::unexpected(std::move(ready.error())));
            m_next_hop = false;
            m_refusal.reset();
            m_received = 0;
            m_announced.reset();
            m_body.clear();
            touch();
            m_hop_began = std::chrono::steady_clock::now();
            m_answers.clear();
            // The proxy is chosen once for the hop: its look-up and its connection follow
            // the same choice.
            m_proxy = proxy_from_environment(m_hop.url.scheme());
            m_look_ups = names_to_look_up(m_hop.url, m_proxy.proxy, m_proxy.no_proxy);
            look_up_next(0);
        }

        // On the thread that started the request, holding the driver's gate: the first hop
        // begins here when its first turn of curl only sends on a connection (or opens one
        // without blocking): curl is set up, the hop is plain http and needs no name looked
        // up. Anything else (loading libcurl, a look-up, a TLS handshake) stays on the
        // client's thread. False when the hop has not begun.
        bool begin_here()
        {
            if (m_state == State::Done || m_driver.stopping() || !m_driver.multi() || m_hop.url.scheme() != "http")
                return false;
            auto proxy = proxy_from_environment(m_hop.url.scheme());
            if (!names_to_look_up(m_hop.url, proxy.proxy, proxy.no_proxy).empty())
                return false;
            begin_hop();
            return true;
        }

        // On the strand: the hop's names are looked up one after the other, each by the
        // runtime's resolver, then the hop joins the multi handle with their answers.
        void look_up_next(size_t index)
        {
            auto const& names = m_look_ups;
            if (index == names.size())
                return ask_for_room();
            auto const& name = names[index];
            m_looking_up = index;
            m_lookup = m_driver.resolver().resolve(name.host, lookup_limit(),
                // The resolver holds the request while it looks up, as the multi handle
                // does while it transfers.
                [self = shared_from_this(), index](
                    ErrorOr<std::vector<std::string>> answer) { self->looked_up(index, std::move(answer)); });
        }

        void looked_up(size_t index, ErrorOr<std::vector<std::string>> answer)
        {
            m_lookup = 0;
            if (m_state == State::Done)
                return;
            auto const& name = m_look_ups[index];
            if (!answer)
                return finish(std::unexpected(failed_look_up(name, std::move(answer.error()))));
            std::string entry = fmt::format("+{}:{}:", name.host, name.port);
            for (size_t at = 0; at < answer->size(); ++at) {
                auto const& address = (*answer)[at];
                if (at)
                    entry += ',';
                entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
            }
            m_answers.push_back(std::move(entry));
            look_up_next(index + 1);
        }

        // The proxy's name, not the address's, failed: also when no name server answered
        // in time, which is the proxy's failure and no server's silence.
        static Error failed_look_up(LookUp const& name, Error error)
        {
            if (name.proxy && (error.kind == ErrorKind::Connect || error.kind == ErrorKind::Timeout)) {
                error.message = error.kind == ErrorKind::Timeout
                    ? "Could not resolve proxy: " + name.host + " (no name server answered in time)"
                    : "Could not resolve proxy: " + name.host;
                error.kind = ErrorKind::Proxy;
                error.detail = NAME_LOOKUP_DETAIL;
            }
            return error;
        }

        // On the strand, once the hop's names are known: the hop joins the multi handle
        // when its host has room, or waits for it within its time limit.
        void ask_for_room()
        {
            m_room_host = fmt::format(
                "{}://{}:{}", m_hop.url.scheme(), m_hop.url.host_text(), m_hop.url.port_or_default().value_or(0));
            if (m_driver.take_room(m_room_host) == Driver::Room::Taken) {
                m_holds_room = true;
                return join_multi();
            }
            m_room_waiter = m_driver.wait_for_room(shared_from_this());
            m_room_timer.emplace(m_driver.strand());
            m_room_timer->expires_after(lookup_limit());
            m_room_timer->async_wait([weak = weak_from_this()](boost::system::error_code error) {
                auto self = weak.lock();
                if (!self || error || self->m_state == State::Done || !self->m_room_waiter)
                    return;
                self->finish(std::unexpected(self->m_driver.room_wait_failure(self->m_room_host)));
            });
        }

        // On the strand: the driver took room for the waiting hop.
        void room_given()
        {
            m_room_timer.reset();
            if (m_state == State::Done)
                return;
            join_multi();
        }

        // On the strand: the hop leaves the queue for room, or gives back what it held.
        void release_room()
        {
            m_room_timer.reset();
            if (m_room_waiter)
                m_driver.stop_waiting_for_room(*std::exchange(m_room_waiter, std::nullopt));
            if (std::exchange(m_holds_room, false))
                m_driver.give_back_room(m_room_host);
        }

        // A look-up and a wait for room count against the connection's time limit and
        // the exchange's, as libcurl's own look-up would.
        std::chrono::milliseconds lookup_limit() const
        {
            auto connect
                = m_request.connect_timeout.count() > 0 ? m_request.connect_timeout : std::chrono::seconds(300);
            if (m_request.timeout.count() > 0)
                connect = std::min(connect, m_request.timeout);
            auto const spent
                = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_hop_began);
            return std::max(connect - spent, std::chrono::milliseconds(1));
        }

        // The hop's easy handle is made once its names are known, so a request waiting for
        // its turn to look a name up holds no more than its own record.
        void join_multi()
        {
            m_exchange = std::make_unique<HopExchange>(*this);
            if (auto prepared = m_exchange->prepare(
                    { &m_hop, &m_request, m_extra_roots, m_request_roots, m_client, &m_driver.pools(), &m_proxy });
                !prepared)
                return finish(std::unexpected(prepared.error()));
            CURL* easy = m_exchange->easy();
            if (m_handlers.on_progress) {
                curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
                curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &AsyncTransfer::progress_callback);
                curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
            }
            if (!m_answers.empty())
                m_exchange->use_answers(m_answers);
            // What the look-ups and the wait for room took is gone from the limits.
            auto const spent
                = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_hop_began);
            auto left = [&](std::chrono::milliseconds limit) {
                return static_cast<long>(std::max(limit - spent, std::chrono::milliseconds(1)).count());
            };
            if (m_request.connect_timeout.count() > 0)
                curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, left(m_request.connect_timeout));
            if (m_request.timeout.count() > 0)
                curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, left(m_request.timeout));
            m_in_multi = true;
            m_driver.add(easy, shared_from_this());
        }

        // On the strand, when curl has ended the hop.
        void hop_done(CURLcode result)
        {
            DEBUG_VERIFY(m_driver.strand().running_in_this_thread());
            remove_from_multi();
            release_room();
            if (m_state == State::Done)
                return;
            if (m_next_hop) {
                m_exchange.reset();
                return begin_hop();
            }
            if (m_refusal)
                return finish(std::unexpected(*m_refusal));
            if (result != CURLE_OK)
                return finish(std::unexpected(m_exchange->failure(result)));
            if (!m_exchange->head_complete())
                return finish(std::unexpected(m_exchange->failure(CURLE_OK)));
            Response response;
            static_cast<ResponseHead&>(response) = m_exchange->head();
            fit_reserved(m_body);
            response.body = std::move(m_body);
            finish(std::move(response));
        }

        // On the strand.
        void finish(ErrorOr<Response> result)
        {
            DEBUG_VERIFY(m_driver.strand().running_in_this_thread());
            if (m_state == State::Done)
                return;
            m_state = State::Done;
            // A look-up in progress ends with the request: its slot goes to the next.
            if (m_lookup)
                m_driver.resolver().cancel(std::exchange(m_lookup, 0));
            remove_from_multi();
            release_room();
            m_exchange.reset();
            m_idle_timer.reset();
            // A shared body goes back to its owner before the completion tells it the
            // request has ended.
            m_request.shared_body.reset();
            m_hop.body.reset();
            auto completion = std::move(m_completion);
            if (m_inline) {
                if (completion)
                    m_reply_on.run_here([&] { completion(std::move(result)); });
                return;
            }
            m_reply_on.post([completion = std::move(completion), result = std::move(result)]() mutable {
                if (completion)
                    completion(std::move(result));
            });
        }

        // Any thread.
        void cancel()
        {
            asio::post(
                m_driver.strand(), [self = shared_from_this()] { self->finish(std::unexpected(cancelled_error())); });
        }
        void pause() { m_paused_by_consumer = true; }
        void resume()
        {
            m_paused_by_consumer = false;
            asio::post(m_driver.strand(), [self = shared_from_this()] { self->unpause(); });
        }

        // When the runtime shuts down with the request in flight: its completion never
        // runs, and the curl and asio objects go while their owners still exist.
        void abandon()
        {
            m_state = State::Done;
            m_room_waiter.reset();
            m_room_timer.reset();
            m_lookup = 0;
            m_in_multi = false;
            m_exchange.reset();
            m_idle_timer.reset();
        }

    private:
        class HopExchange final : public Exchange {
        public:
            explicit HopExchange(AsyncTransfer& transfer)
                : m_transfer(transfer)
            {
            }

        private:
            bool on_head_complete() override { return m_transfer.on_head_complete(); }
            size_t on_body(char const* data, size_t size) override { return m_transfer.on_body(data, size); }
            AsyncTransfer& m_transfer;
        };

        void remove_from_multi()
        {
            if (m_in_multi && m_exchange) {
                m_in_multi = false;
                m_driver.remove(m_exchange->easy());
            }
        }

        // Inside curl's header callback.
        bool on_head_complete()
        {
            touch();
            auto& head = m_exchange->head();
            head.url = m_hop.url.serialize();
            if (m_request.redirects == Redirects::Follow && is_redirect_status(head.status)) {
                if (auto target = m_exchange->redirect_target(m_hop.url)) {
                    // The next hop's address is checked before anything is sent to it.
                    if (auto followed = m_hop.follow(m_request, head.status, *target); !followed)
                        m_refusal = followed.error();
                    else
                        m_next_hop = true;
                    return false;
                }
            }
            // The head arrived whatever becomes of the body: the caller learns the status
            // before a body refused for its announced length fails the request.
            if (m_handlers.on_head) {
                hand_back([self = shared_from_this(), head] {
                    if (self->m_handlers.on_head)
                        self->m_handlers.on_head(head);
                });
            }
            curl_off_t length = -1;
            curl_easy_getinfo(m_exchange->easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length >= 0) {
                if (m_request.max_body && static_cast<uint64_t>(length) > *m_request.max_body) {
                    m_refusal = body_too_large_error(*m_request.max_body);
                    return false;
                }
                m_announced = static_cast<uint64_t>(length);
            }
            return true;
        }

        // Inside curl's write callback.
        size_t on_body(char const* data, size_t size)
        {
            if (m_paused_by_consumer) {
                m_window.mark_paused();
                return CURL_WRITEFUNC_PAUSE;
            }
            if (m_window.should_pause())
                return CURL_WRITEFUNC_PAUSE;
            touch();
            uint64_t const before = m_received;
            m_received += size;
            if (m_request.max_body && m_received > *m_request.max_body) {
                m_refusal = body_too_large_error(*m_request.max_body);
                return 0;
            }
            if (!m_handlers.on_chunk) {
                if (m_body.empty())
                    m_body.reserve(room_for_body(before, size, WHOLE_BODY_RESERVE));
                m_body.append(data, size);
                return size;
            }
            m_window.handed_over(size);
            // curl hands a body over in pieces of at most 16 KiB, many of them in one
            // turn when the socket holds more; they go to the consumer together once the
            // turn is over, one task instead of one per piece.
            if (m_unposted.empty()) {
                m_driver.unposted(shared_from_this());
                m_unposted.reserve(room_for_body(before, size, STREAM_WINDOW));
            }
            m_unposted.append(data, size);
            return size;
        }

        // A task for the caller's sequence: posted to it, or when the caller's sequence is
        // the driver's own, run now on this thread, with no hand-off to another.
        void hand_back(std::function<void()> task)
        {
            if (m_inline)
                m_reply_on.run_here(task);
            else
                m_reply_on.post(std::move(task));
        }

    public:
        // On the strand, after a turn of curl: what the turn received goes to the consumer.
        void post_unposted()
        {
            if (m_unposted.empty())
                return;
            fit_reserved(m_unposted);
            std::function<void()> deliver
                = [self = shared_from_this(), chunk = std::exchange(m_unposted, {})]() mutable {
                      auto const size = chunk.size();
                      if (self->m_handlers.on_chunk)
                          self->m_handlers.on_chunk(std::move(chunk));
                      if (self->m_window.release(size))
                          asio::post(self->m_driver.strand(), [self] { self->unpause(); });
                  };
            if (m_inline)
                m_reply_on.run_here(deliver);
            else
                m_reply_on.post(std::move(deliver));
        }

    private:
        // A body buffer is made once for what the head announced is still to come, not
        // grown piece by piece (each growth a copy, and fresh pages to fault in). The
        // announcement is the server's word: the buffer is capped by the request's limit
        // and by `ceiling`, and one that the body left mostly empty is shrunk before it
        // leaves (fit_reserved), so a server that announces more than it sends costs no
        // memory beyond the turn.
        size_t room_for_body(uint64_t received_before, size_t size, uint64_t ceiling) const
        {
            if (!m_announced || *m_announced <= received_before)
                return size;
            uint64_t room = std::min(*m_announced - received_before, ceiling);
            if (m_request.max_body)
                room = std::min(room, *m_request.max_body - std::min(*m_request.max_body, received_before));
            return std::max<size_t>(size, static_cast<size_t>(room));
        }
        static void fit_reserved(std::string& bytes)
        {
            if (bytes.capacity() - bytes.size() > std::max<size_t>(bytes.size(), 64 * 1024))
                bytes.shrink_to_fit();
        }

        // On the strand, outside curl's callbacks.
        void unpause()
        {
            if (m_state == State::Done || !m_exchange || m_paused_by_consumer || !m_window.resume_now())
                return;
            touch();
            // Going on may deliver what curl held back, inside this call.
            curl_easy_pause(m_exchange->easy(), CURLPAUSE_CONT);
            m_driver.turn_done();
        }

        static int progress_callback(void* self_pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent)
        {
            auto* self = static_cast<AsyncTransfer*>(self_pointer);
            auto const now = std::chrono::steady_clock::now();
            auto const value = static_cast<uint64_t>(sent);
            curl_off_t total = -1;
            curl_easy_getinfo(self->m_exchange->easy(), CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
            bool const all_sent = total >= 0 && sent >= total;
            if (value == self->m_progress_sent
                || (now - self->m_progress_at < std::chrono::milliseconds(100) && !all_sent))
                return 0;
            // Activity on the request body counts against the idle limit too.
            self->touch();
            self->m_progress_sent = value;
            self->m_progress_at = now;
            self->hand_back([self = self->shared_from_this(), value] {
                if (self->m_handlers.on_progress)
                    self->m_handlers.on_progress(value);
            });
            return 0;
        }

        // Restarts the idle limit: data arrived, or the request is waiting again.
        void touch()
        {
            if (m_request.idle_timeout.count() <= 0 || !m_idle_timer)
                return;
            m_idle_deadline = std::chrono::steady_clock::now() + m_request.idle_timeout;
            if (!m_idle_armed)
                arm_idle(m_idle_deadline);
        }

        void arm_idle(std::chrono::steady_clock::time_point when)
        {
            m_idle_armed = true;
            m_idle_timer->expires_at(when);
            m_idle_timer->async_wait([weak = weak_from_this()](boost::system::error_code error) {
                auto self = weak.lock();
                if (!self || error || self->m_state == State::Done)
                    return;
                self->m_idle_armed = false;
                auto const now = std::chrono::steady_clock::now();
                if (self->m_window.paused()) {
                    // Held back by its own consumer: not the peer's silence.
                    self->m_idle_deadline = now + self->m_request.idle_timeout;
                    return self->arm_idle(self->m_idle_deadline);
                }
                if (now < self->m_idle_deadline)
                    return self->arm_idle(self->m_idle_deadline);
                // Still looking the names up: the name server is silent, not the peer.
                if (self->m_lookup)
                    return self->finish(std::unexpected(failed_look_up(
                        self->m_look_ups[self->m_looking_up], Error { "Resolving timed out", ErrorKind::Timeout })));
                // Still waiting for room: no server was asked yet.
                if (self->m_room_waiter)
                    return self->finish(std::unexpected(self->m_driver.room_wait_failure(self->m_room_host)));
                auto timeout = make_http_error(ErrorKind::Timeout, std::string(IDLE_TIMEOUT_TEXT));
                timeout.detail = IDLE_TIMEOUT_DETAIL;
                self->finish(std::unexpected(std::move(timeout)));
            });
        }

        Driver& m_driver;
        std::shared_ptr<std::atomic<size_t>> m_counter;
        Request m_request;
        Hop m_hop;
        std::shared_ptr<ClientShared const> m_client;
        std::shared_ptr<RootCertificates const> m_extra_roots;
        std::shared_ptr<RootCertificates const> m_request_roots;
        Sequence m_reply_on;
        Completion m_completion;
        Handlers m_handlers;

        State m_state = State::Running;
        std::unique_ptr<HopExchange> m_exchange;
        bool m_in_multi = false;
        // The look-up of the hop's names in progress (the resolver's id), 0 for none.
        uint64_t m_lookup = 0;
        // Which of m_look_ups it is.
        size_t m_looking_up = 0;
        std::vector<std::string> m_answers;
        ProxyChoice m_proxy;
        std::vector<LookUp> m_look_ups;
        std::chrono::steady_clock::time_point m_hop_began;
        // The hop's host as room is counted, whether it holds room, and its place in the
        // queue while it waits for room.
        std::string m_room_host;
        bool m_holds_room = false;
        std::optional<Driver::RoomWaiters::iterator> m_room_waiter;
        std::optional<asio::steady_timer> m_room_timer;
        bool m_next_hop = false;
        std::optional<Error> m_refusal;
        std::string m_body;
        uint64_t m_received = 0;
        // The body's length as the final response's head announced it, if it did.
        std::optional<uint64_t> m_announced;

        // Bytes handed to on_chunk whose handler has not returned.
        StreamWindow m_window { STREAM_WINDOW };
        // Body bytes of the current turn of curl, posted to the consumer when it ends.
        std::string m_unposted;
        // Whether the caller's sequence is the driver's (hand_back()).
        bool const m_inline;
        std::atomic<bool> m_paused_by_consumer { false };

        std::optional<asio::steady_timer> m_idle_timer;
        std::chrono::steady_clock::time_point m_idle_deadline;
        bool m_idle_armed = false;

        uint64_t m_progress_sent = 0;
        std::chrono::steady_clock::time_point m_progress_at;

        // The driver hands room out to the waiting transfers (hand_out_room).
        friend class Driver;
    };

    void Driver::turn_done()
    {
        // Also after a paused transfer goes on (unpause), which runs curl outside act().
        bool const outer = !std::exchange(m_acting, true);
        auto unposted = std::exchange(m_holding_bytes, {});
        for (auto const& transfer : unposted)
            transfer->post_unposted();
        finish_done();
        if (outer)
            m_acting = false;
    }

    void Driver::finish_done()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            auto found = m_transfers.find(message->easy_handle);
            if (found == m_transfers.end())
                continue;
            auto transfer = found->second;
            transfer->hop_done(message->data.result);
        }
    }

    void Driver::begin(std::shared_ptr<AsyncTransfer> const& transfer)
    {
        // Inside a task of the strand this may be inside a callback of curl, which must not
        // be entered again: the hop begins as a task of its own.
        if (!m_gate.held_here()) {
            bool begun = false;
            auto here = [&] { begun = m_begins_waiting.load() == 0 && transfer->begin_here(); };
            if (m_gate.try_run(here) && begun)
                return;
        }
        ++m_begins_waiting;
        asio::post(m_strand, [this, transfer] {
            --m_begins_waiting;
            transfer->begin_hop();
        });
    }

    void Driver::hand_out_room()
    {
        for (auto waiter = m_room_waiters.begin(); waiter != m_room_waiters.end() && m_room_total < m_ceiling;) {
            auto& transfer = *waiter;
            if (take_room(transfer->m_room_host) != Room::Taken) {
                ++waiter;
                continue;
            }
            transfer->m_holds_room = true;
            transfer->m_room_waiter.reset();
            // Outside the call that gave the room back, which may be inside a turn of curl.
            asio::post(m_strand, [transfer] { transfer->room_given(); });
            waiter = m_room_waiters.erase(waiter);
        }
    }

    void Driver::abandon_waiting(AsyncTransfer& transfer) { transfer.abandon(); }

    void Driver::abandon_all(std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>>& transfers)
    {
        for (auto& [easy, transfer] : transfers)
            transfer->abandon();
        transfers.clear();
    }

    // One look-up asked through look_up(). Lives on the driver's strand; held by the
    // tasks posted for it and by the resolver while it waits or runs.
    class AsyncLookUp final : public std::enable_shared_from_this<AsyncLookUp> {
    public:
        AsyncLookUp(
            Driver& driver, std::string host, std::chrono::milliseconds limit, Sequence reply_on, LookUpCompletion done)
            : m_driver(driver)
            , m_host(std::move(host))
            , m_limit(limit)
            , m_reply_on(std::move(reply_on))
            , m_done(std::move(done))
        {
        }

        LookUpHandle handle() { return LookUpHandle(weak_from_this()); }

        void begin()
        {
            if (m_ended || m_driver.stopping())
                return;
            m_id = m_driver.resolver().resolve(
                m_host, m_limit, [self = shared_from_this()](ErrorOr<std::vector<std::string>> answer) {
                    self->m_id = 0;
                    if (std::exchange(self->m_ended, true))
                        return;
                    self->m_reply_on.post([done = std::move(self->m_done), answer = std::move(answer)]() mutable {
                        if (done)
                            done(std::move(answer));
                    });
                });
        }

        void cancel()
        {
            asio::post(m_driver.strand(), [self = shared_from_this()] {
                if (std::exchange(self->m_ended, true))
                    return;
                self->m_done = {};
                if (auto id = std::exchange(self->m_id, 0))
                    self->m_driver.resolver().cancel(id);
            });
        }

    private:
        Driver& m_driver;
        std::string m_host;
        std::chrono::milliseconds m_limit;
        Sequence m_reply_on;
        LookUpCompletion m_done;
        // The resolver's id while it holds the look-up.
        uint64_t m_id = 0;
        bool m_ended = false;
    };

} // namespace detail

void LookUpHandle::cancel() const
{
    if (auto look_up = m_look_up.lock())
        look_up->cancel();
}

LookUpHandle look_up(
    Runtime& runtime, std::string host, std::chrono::milliseconds limit, Sequence reply_on, LookUpCompletion done)
{
    auto made = detail::driver_of(runtime);
    if (!made) {
        detail::post_failure(reply_on, std::move(done), made.error());
        return {};
    }
    auto& driver = **made;
    auto look_up
        = std::make_shared<detail::AsyncLookUp>(driver, std::move(host), limit, std::move(reply_on), std::move(done));
    auto handle = look_up->handle();
    asio::post(driver.strand(), [look_up] { look_up->begin(); });
    return handle;
}

void count_name_look_ups(Runtime& runtime, Sequence reply_on, std::function<void(NameLookUps)> done)
{
    auto made = detail::driver_of(runtime);
    if (!made) {
        reply_on.post([done = std::move(done)] { done(NameLookUps {}); });
        return;
    }
    auto& driver = **made;
    asio::post(driver.strand(), [&driver, reply_on = std::move(reply_on), done = std::move(done)]() mutable {
        NameLookUps counted { driver.resolver().running(), driver.resolver().waiting() };
        reply_on.post([done = std::move(done), counted] { done(counted); });
    });
}

void RequestHandle::cancel() const
{
    if (auto transfer = m_transfer.lock())
        transfer->cancel();
}

void RequestHandle::pause() const
{
    if (auto transfer = m_transfer.lock())
        transfer->pause();
}

void RequestHandle::resume() const
{
    if (auto transfer = m_transfer.lock())
        transfer->resume();
}

namespace {

    RequestHandle start_request(Runtime& runtime, std::shared_ptr<ClientShared const> client, Request request,
        Sequence reply_on, Completion completion, Handlers handlers)
    {
        // The body is moved into its shared form once, so no hop copies it.
        if (request.body && !request.shared_body) {
            request.shared_body = std::make_shared<std::string const>(std::move(*request.body));
            request.body.reset();
        }
        auto hop = Hop::first(request, client ? &client->default_headers : nullptr);
        if (!hop) {
            post_failure(reply_on, std::move(completion), hop.error());
            return {};
        }
        auto made = driver_of(runtime);
        if (!made) {
            post_failure(reply_on, std::move(completion), made.error());
            return {};
        }
        auto& driver = **made;
        auto transfer = std::make_shared<AsyncTransfer>(driver, std::move(request), std::move(*hop), std::move(client),
            std::move(reply_on), std::move(completion), std::move(handlers));
        auto handle = transfer->handle();
        driver.begin(transfer);
        return handle;
    }

} // namespace

RequestHandle start(Runtime& runtime, Request request, Sequence reply_on, Completion completion, Handlers handlers)
{
    return start_request(
        runtime, nullptr, std::move(request), std::move(reply_on), std::move(completion), std::move(handlers));
}

RequestHandle start(Client const& client, Runtime& runtime, Request request, Sequence reply_on, Completion completion,
    Handlers handlers)
{
    return start_request(
        runtime, client.shared(), std::move(request), std::move(reply_on), std::move(completion), std::move(handlers));
}

size_t requests_in_flight(Runtime& runtime)
{
    auto made = driver_of(runtime);
    return made ? (*made)->in_flight() : 0;
}

Sequence client_sequence(Runtime& runtime)
{
    // Without a client there is no request to share a sequence with; any of the runtime's
    // serves, and the request started on it fails with the reason.
    auto made = driver_of(runtime);
    return made ? (*made)->sequence() : runtime.make_sequence();
}

} // namespace zephrin::http
