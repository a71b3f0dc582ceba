/*
 * Runs tasks on three thread pools: one for workers and two for work that blocks. Ordered work
 * goes through sequences, which wrap either a strand of the workers or a foreign loop given as two
 * callbacks. Shutdown marks the runtime stopped, runs the registered hooks on the calling thread,
 * then stops and joins the pools. The hooks share one mutex with registration and removal, so a
 * late registration sees either a pending run or a finished one.
 */
#include "base/runtime.h"

#include "base/clock.h"
#include "base/runtime_asio.h"
#include "base/shutdown_hook.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <mutex>
#include <thread>

namespace zephrin {

namespace asio = boost::asio;

// Declared in this order so that the pools of blocking work go first: their queued
// handlers may hold sockets and timers of the workers, which must outlive them.
struct Runtime::Pools {
    // A count of 0 for the blocking or network pool becomes 1, since a pool without threads would
    // never run what is posted to it.
    Pools(unsigned workers, RuntimeOptions const& options)
        : workers(workers)
        , blocking(std::max(1u, options.blocking_threads))
        , network(std::max(1u, options.network_threads))
    {
    }

    asio::thread_pool workers;
    asio::thread_pool blocking;
    asio::thread_pool network;
    std::atomic<bool> stopped { false };

    std::mutex hooks_mutex;
    bool hooks_ran = false;
    // Ids only grow and the map is sorted by them, so hooks run in the order they were registered.
    uint64_t next_hook = 0;
    std::map<uint64_t, std::function<void()>> hooks;

    bool in_a_pool_thread()
    {
        return workers.get_executor().running_in_this_thread() || blocking.get_executor().running_in_this_thread()
            || network.get_executor().running_in_this_thread();
    }
};

namespace {

    class StrandSequence final : public Sequence::Impl {
    public:
        explicit StrandSequence(asio::strand<asio::thread_pool::executor_type> strand)
            : m_strand(std::move(strand))
        {
        }
        // Queues the task even when called from the strand itself, so it never runs inside the
        // caller.
        void post(std::function<void()> task) override { asio::post(m_strand, std::move(task)); }
        bool is_current() const override { return m_strand.running_in_this_thread(); }
        asio::any_io_executor executor() const { return m_strand; }

    private:
        asio::strand<asio::thread_pool::executor_type> m_strand;
    };

    class LoopSequence final : public Sequence::Impl {
    public:
        LoopSequence(std::function<void(std::function<void()>)> post, std::function<bool()> is_current)
            : m_post(std::move(post))
            , m_is_current(std::move(is_current))
        {
        }
        void post(std::function<void()> task) override { m_post(std::move(task)); }
        bool is_current() const override { return m_is_current(); }

    private:
        std::function<void(std::function<void()>)> m_post;
        std::function<bool()> m_is_current;
    };

} // namespace

Sequence Sequence::from_loop(std::function<void(std::function<void()>)> post, std::function<bool()> is_current)
{
    return Sequence(std::make_shared<LoopSequence>(std::move(post), std::move(is_current)));
}

// An explicit worker count is taken as it is. With 0, a machine reporting 8 threads gets 8
// workers, and one reporting 1, or 0 for unknown, gets 2.
Runtime::Runtime(RuntimeOptions options)
    : m_worker_count(options.workers ? options.workers : std::max(2u, std::thread::hardware_concurrency()))
    , m_pools(std::make_unique<Pools>(m_worker_count, options))
    , m_clock(std::make_unique<RuntimeClock>(*this))
{
}

Runtime::~Runtime()
{
    shutdown();
    // Queued handlers are destroyed with the pools; some hold timers of the clock.
    m_pools.reset();
    m_clock.reset();
}

void Runtime::spawn(std::function<void()> task) { asio::post(m_pools->workers, std::move(task)); }

Sequence Runtime::make_sequence()
{
    return Sequence(std::make_shared<StrandSequence>(asio::make_strand(m_pools->workers.get_executor())));
}

void Runtime::post_to(Pool pool, std::function<void()> work)
{
    asio::post(pool == Pool::Network ? m_pools->network : m_pools->blocking, std::move(work));
}

std::unique_ptr<Timer> Runtime::after(
    std::chrono::milliseconds delay, std::function<void()> task, std::optional<Sequence> on)
{
    return m_clock->start_timer(delay, std::move(task), std::move(on));
}

std::shared_ptr<void> on_shutdown(Runtime& runtime, std::function<void()> task)
{
    auto* pools = &runtime.pools();
    std::unique_lock lock(pools->hooks_mutex);
    if (pools->hooks_ran) {
        // Released first, so the late task does not run under the mutex that other registrations
        // and handle drops need.
        lock.unlock();
        task();
        return nullptr;
    }
    uint64_t id = pools->next_hook++;
    // The handle's address 1 is never dereferenced; it only makes the pointer non-null. Its
    // deleter does the work, once the last copy is gone.
    pools->hooks.emplace(id, std::move(task));
    // The handle must not outlive the runtime.
    return std::shared_ptr<void>(reinterpret_cast<void*>(1), [pools, id](void*) {
        std::lock_guard lock(pools->hooks_mutex);
        pools->hooks.erase(id);
    });
}

void Runtime::shutdown()
{
    if (!m_pools)
        return;
    // A pool cannot join its own thread.
    VERIFY(!m_pools->in_a_pool_thread());
    m_pools->stopped = true;
    {
        // Held while the tasks run, so that a handle dropped meanwhile waits for them.
        std::lock_guard lock(m_pools->hooks_mutex);
        // The destructor calls shutdown() again after an explicit call; the flag keeps the hooks
        // from running twice.
        if (!m_pools->hooks_ran) {
            m_pools->hooks_ran = true;
            for (auto& [id, task] : m_pools->hooks)
                task();
        }
    }
    // All three are told to stop before the first join, so none keeps starting queued work while
    // another is being waited for. Handlers already running finish first.
    m_pools->workers.stop();
    m_pools->blocking.stop();
    m_pools->network.stop();
    m_pools->workers.join();
    m_pools->blocking.join();
    m_pools->network.join();
}

// Also true once the destructor has let go of the pools.
bool Runtime::stopped() const { return !m_pools || m_pools->stopped; }

asio::any_io_executor worker_executor(Runtime& runtime) { return runtime.pools().workers.get_executor(); }

asio::any_io_executor make_strand_executor(Runtime& runtime)
{
    return asio::make_strand(runtime.pools().workers.get_executor());
}

std::optional<asio::any_io_executor> strand_of(Sequence const& sequence)
{
    // The executor returned shares the sequence's strand, so handlers on it never overlap the
    // sequence's own tasks.
    if (auto* strand = dynamic_cast<StrandSequence*>(&sequence.impl()))
        return strand->executor();
    return std::nullopt;
}

} // namespace zephrin
