#pragma once

// The runtime's drive of curl: one multi handle, its sockets and its timer, on one
// strand. Only the HTTP client's own .cpp files include this header.

#include "base/http/http_admission.h"
#include "base/http/http_async.h"
#include "base/http/http_exchange.h"
#include "base/http/http_gate.h"
#include "base/http/http_resolver.h"

#include "base/async/runtime_asio.h"

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// libcurl's own declarations of the handles and sockets used here.
typedef void CURL;
typedef void CURLM;
typedef int curl_socket_t;

namespace zephrin::http::detail {

namespace asio = boost::asio;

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
    explicit Driver(asio::execution_context& context);
    Driver(asio::execution_context& context, Runtime* runtime);

    ~Driver() override;

    // On the strand: the multi handle, made by the first request that finds the
    // library and a descriptor for it; until then each request fails with the
    // reason, and the next one tries again.
    ErrorOr<void> ready();

    // Room for the requests' connections (base/http/http_admission.h), taken when a
    // hop is about to join the multi handle and given back when it leaves.
    using RoomAdmission = Admission<std::shared_ptr<AsyncTransfer>>;
    RoomAdmission& admission() { return m_admission; }
    void give_back_room(std::string const& host);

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
    void add(CURL* easy, std::shared_ptr<AsyncTransfer> transfer);
    // On the strand, never from inside a curl callback.
    void remove(CURL* easy);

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

    void shutdown() override;

    void stop_under_gate();

    static void abandon_all(std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>>&);
    static void abandon_waiting(AsyncTransfer&);
    void hand_out_room();

    // Ends the loop of its own (what is queued on it stays, unrun, until the service
    // goes) and joins its thread. The thread that shuts the runtime down, or the
    // service's own shutdown after it; never that thread itself.
    void stop_own_thread();

    static int socket_callback(CURL*, curl_socket_t fd, int what, void* self_pointer, void*);

    static int timer_callback(CURLM*, long timeout_ms, void* self_pointer);

    // Waits for what curl wants of the socket. The reactor reports edges, and curl
    // may leave bytes unread (a paused transfer, a burst larger than it reads at
    // once), so a socket that is ready already is handed back at once.
    void arm(curl_socket_t fd, std::shared_ptr<Watch> const& watch);

    void post_timeout_action();

    void act(curl_socket_t fd, int events);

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
    RoomAdmission m_admission { connection_ceiling() };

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
ErrorOr<Driver*> driver_of(Runtime&);

} // namespace zephrin::http::detail
