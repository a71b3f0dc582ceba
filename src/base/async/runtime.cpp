#include "base/async/runtime.h"

#include "base/async/clock.h"
#include "base/async/runtime_asio.h"
#include "base/async/shutdown_hook.h"
#include "base/process/memory_return.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sched.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <vector>

namespace zephrin {

namespace asio = boost::asio;

namespace {

    // Joins a thread that ended and hands its heap's free pages back. glibc empties a
    // thread's cache of freed blocks into its heap only once the thread has run to its
    // end, after anything the thread itself could call, so the trim comes after the join.
    void join_and_return_memory(std::thread& ended)
    {
        if (ended.joinable())
            ended.join();
        return_free_memory_here();
    }

    // Bumped by each request to renew the threads. A thread that has run work since the
    // count it saw at its start waits RENEW_AFTER idle instead of the keep-alive.
    std::atomic<uint64_t> s_renewals { 0 };
    constexpr std::chrono::milliseconds RENEW_AFTER = std::chrono::seconds(1);
    // An idle thread looks at the count this often. asio's own waits with a deadline
    // wake each second too, so a wait cut into such slices costs no more wake-ups.
    constexpr std::chrono::milliseconds WAIT_SLICE = std::chrono::seconds(1);

    // How long a thread that has run work may stay idle: the keep-alive, or less once
    // the threads have been asked to renew since `seen`.
    std::chrono::milliseconds idle_limit(std::chrono::milliseconds keep_alive, uint64_t seen)
    {
        return s_renewals.load(std::memory_order_relaxed) == seen ? keep_alive : std::min(keep_alive, RENEW_AFTER);
    }

    // The clock of the workers' keep-alive. Its tick of a few milliseconds is plenty for
    // a wait of seconds, and it is read twice for every task a worker runs, in a few
    // nanoseconds where steady_clock takes tens (bench/README.md has the figures).
    struct CoarseClock {
        using duration = std::chrono::nanoseconds;
        using rep = duration::rep;
        using period = duration::period;
        using time_point = std::chrono::time_point<CoarseClock>;
        static constexpr bool is_steady = true;
        static time_point now() noexcept
        {
            timespec now {};
            clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
            return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
        }
    };

    // A pool for work that blocks. It starts a thread only when a task finds no idle one,
    // up to its limit: most runs use a handful of the threads a pool may have, and a start
    // that made them all up front paid for threads nothing ever used. A thread left idle
    // for the keep-alive ends, as the blocking pools of other runtimes do: glibc hands a
    // thread's cache of freed blocks back to their heap only when the thread ends (there
    // is no call for it), and those blocks pin the pages around them, so a pool that kept
    // its threads held what its last burst of work left behind for as long as the program
    // ran. The next burst starts threads again as it finds none idle.
    class ElasticPool {
    public:
        ElasticPool(unsigned limit, std::chrono::milliseconds keep_alive)
            : m_limit(std::max(1u, limit))
            , m_keep_alive(keep_alive)
        {
        }
        ~ElasticPool()
        {
            stop();
            join();
            // Queued tasks are destroyed here, after every thread has ended, and outside
            // the lock: what they hold may post again (and is dropped then).
            std::deque<std::function<void()>> dropped;
            {
                std::lock_guard lock(m_mutex);
                dropped.swap(m_queue);
            }
        }
        ElasticPool(ElasticPool const&) = delete;
        ElasticPool& operator=(ElasticPool const&) = delete;

        void post(std::function<void()> task)
        {
            std::unique_lock lock(m_mutex);
            if (m_stopped) {
                lock.unlock();
                return; // `task` is destroyed here, unrun
            }
            m_queue.push_back(std::move(task));
            if (m_queue.size() > m_idle && m_threads.size() < m_limit) {
                try {
                    m_threads.emplace_back([this] { run(); });
                    return;
                } catch (std::system_error const&) {
                    // No thread can start now (a process limit reached): the pool's
                    // threads take the task in turn. A pool without any cannot run it.
                    if (m_threads.empty()) {
                        // Destroyed outside the lock: what it holds may post again.
                        auto unrun = std::move(m_queue.back());
                        m_queue.pop_back();
                        lock.unlock();
                        throw;
                    }
                }
            }
            m_wake.notify_one();
        }

        // Running tasks end; queued ones never start.
        void stop()
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_wake.notify_all();
        }

        void join()
        {
            // No thread is added once stopped, so the list is stable here.
            std::vector<std::thread> threads;
            std::thread ended;
            {
                std::lock_guard lock(m_mutex);
                threads.swap(m_threads);
                ended = std::move(m_ended);
            }
            for (auto& thread : threads)
                thread.join();
            // After the others: a thread that ended may still be joining the one that
            // ended before it.
            if (ended.joinable())
                ended.join();
        }

        bool running_in_this_thread() const { return s_current == this; }

        size_t thread_count() const
        {
            std::lock_guard lock(m_mutex);
            return m_threads.size();
        }

    private:
        void run()
        {
            s_current = this;
            uint64_t const renewals = s_renewals.load(std::memory_order_relaxed);
            std::unique_lock lock(m_mutex);
            while (true) {
                ++m_idle;
                bool const woken = wait_for_work(lock, renewals);
                --m_idle;
                if (m_stopped)
                    return;
                if (!woken) {
                    end_idle_thread(lock);
                    return;
                }
                auto task = std::move(m_queue.front());
                m_queue.pop_front();
                lock.unlock();
                task();
                task = nullptr;
                lock.lock();
            }
        }

        // False when the thread has stayed idle for as long as it may.
        bool wait_for_work(std::unique_lock<std::mutex>& lock, uint64_t renewals)
        {
            auto const idle_since = std::chrono::steady_clock::now();
            auto const has_work = [this] { return m_stopped || !m_queue.empty(); };
            while (true) {
                auto const end = idle_since + idle_limit(m_keep_alive, renewals);
                auto const now = std::chrono::steady_clock::now();
                if (now >= end)
                    return has_work();
                if (m_wake.wait_until(lock, std::min(end, now + WAIT_SLICE), has_work))
                    return true;
            }
        }

        // Takes the calling thread out of the pool. A thread cannot join itself: the
        // next one to end joins it, or the pool's join() does, so at most one ended
        // thread waits to be joined. The one that ended before this one gives back all
        // it held, this one all but the pages its cache still pins.
        void end_idle_thread(std::unique_lock<std::mutex>& lock)
        {
            auto self = std::find_if(m_threads.begin(), m_threads.end(),
                [](std::thread const& thread) { return thread.get_id() == std::this_thread::get_id(); });
            VERIFY(self != m_threads.end());
            std::thread previous = std::exchange(m_ended, std::move(*self));
            m_threads.erase(self);
            lock.unlock();
            join_and_return_memory(previous);
        }

        static thread_local ElasticPool const* s_current;

        unsigned const m_limit;
        std::chrono::milliseconds const m_keep_alive;
        mutable std::mutex m_mutex;
        std::condition_variable m_wake;
        std::deque<std::function<void()>> m_queue;
        std::vector<std::thread> m_threads;
        std::thread m_ended;
        size_t m_idle = 0;
        bool m_stopped = false;
    };

    thread_local ElasticPool const* ElasticPool::s_current = nullptr;

} // namespace

ServingThreads::ServingThreads(asio::io_context& context, std::chrono::milliseconds keep_alive)
    : m_context(context)
    , m_keep_alive(keep_alive)
{
}

ServingThreads::~ServingThreads() { join(); }

void ServingThreads::start(unsigned count)
{
    std::lock_guard lock(m_mutex);
    m_threads.reserve(m_threads.size() + count);
    for (unsigned i = 0; i < count; ++i)
        m_threads.emplace_back([this] { serve(nullptr); });
}

void ServingThreads::serve(std::shared_ptr<std::thread> const& predecessor)
{
    if (predecessor) {
        std::thread ended;
        {
            // The predecessor fills it in, under the lock it held to start this thread.
            std::lock_guard lock(m_mutex);
            ended = std::move(*predecessor);
        }
        join_and_return_memory(ended);
    }
    // A wait with a deadline costs a little more than run(), which only threads that
    // have run work pay: two clock reads and asio's per-thread state made again for
    // every handler, and a waiting thread woken to take the reactor over polls it once
    // and wakes one more thread before it waits there.
    uint64_t const renewals = s_renewals.load(std::memory_order_relaxed);
    if (m_context.run_one() == 0)
        return;
    while (true) {
        if (run_one_while_kept(renewals) > 0)
            continue;
        if (m_context.stopped() || hand_over_to_a_fresh_thread())
            return;
    }
}

// Runs one handler, or none once the thread has been idle for as long as it may.
size_t ServingThreads::run_one_while_kept(uint64_t renewals)
{
    auto const idle_since = CoarseClock::now();
    auto now = idle_since;
    while (true) {
        auto const end = idle_since + idle_limit(m_keep_alive, renewals);
        if (now >= end)
            return 0;
        if (size_t ran = m_context.run_one_until(std::min(end, now + WAIT_SLICE)); ran > 0 || m_context.stopped())
            return ran;
        now = CoarseClock::now();
    }
}

// True when the calling thread is to end: also once the threads are being joined,
// which joins it. False when no thread could be started: the calling one goes on
// serving and tries again after the next keep-alive.
bool ServingThreads::hand_over_to_a_fresh_thread()
{
    std::lock_guard lock(m_mutex);
    if (m_joined)
        return true;
    auto self = std::find_if(m_threads.begin(), m_threads.end(),
        [](std::thread const& thread) { return thread.get_id() == std::this_thread::get_id(); });
    VERIFY(self != m_threads.end());
    auto handover = std::make_shared<std::thread>();
    try {
        std::thread fresh([this, handover] { serve(handover); });
        *handover = std::exchange(*self, std::move(fresh));
    } catch (std::system_error const&) {
        return false;
    }
    return true;
}

void ServingThreads::join()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_joined = true;
        threads.swap(m_threads);
    }
    for (auto& thread : threads) {
        VERIFY(thread.get_id() != std::this_thread::get_id());
        thread.join();
    }
}

// Declared in this order so that the pools of blocking work go first: their queued
// handlers may hold sockets and timers of the workers, which must outlive them.
struct Runtime::Pools {
    Pools(unsigned threads, RuntimeOptions const& options)
        : caller_driven(options.driver == Driver::Caller)
        , keep_alive(options.pool_keep_alive)
        , blocking(options.blocking_threads, options.pool_keep_alive)
        , network(options.network_threads, options.pool_keep_alive)
    {
        if (caller_driven)
            return;
        // The threads wait for work, not only while there is some.
        keep_running.emplace(workers.get_executor());
        try {
            worker_threads.start(threads);
        } catch (...) {
            // A thread that could not start (a process limit reached) fails the runtime;
            // those that did start end first, or the unwinding would wait on them.
            keep_running.reset();
            workers.stop();
            worker_threads.join();
            throw;
        }
    }

    bool const caller_driven;
    // Ahead of the workers: a service of theirs may drop its handle as it goes.
    std::mutex hooks_mutex;
    bool hooks_ran = false;
    uint64_t next_hook = 0;
    std::map<uint64_t, std::function<void()>> hooks;
    asio::io_context workers;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::chrono::milliseconds const keep_alive;
    ServingThreads worker_threads { workers, keep_alive };
    ElasticPool blocking;
    ElasticPool network;
    std::atomic<bool> stopped { false };

    bool in_a_pool_thread()
    {
        return workers.get_executor().running_in_this_thread() || blocking.running_in_this_thread()
            || network.running_in_this_thread();
    }
};

namespace {

    thread_local Sequence::Impl* s_current_sequence = nullptr;

    // Marks the calling thread's code as a task of the sequence while it lives.
    class AsTaskOf {
    public:
        explicit AsTaskOf(Sequence::Impl* sequence)
            : m_outer(std::exchange(s_current_sequence, sequence))
        {
        }
        AsTaskOf(AsTaskOf const&) = delete;
        AsTaskOf& operator=(AsTaskOf const&) = delete;
        ~AsTaskOf() { s_current_sequence = m_outer; }

    private:
        Sequence::Impl* m_outer;
    };

    // A task posted to a sequence: it knows its sequence while it runs, which keeps the
    // sequence alive meanwhile.
    std::function<void()> task_of(std::shared_ptr<Sequence::Impl> sequence, std::function<void()> task)
    {
        return [sequence = std::move(sequence), task = std::move(task)] {
            AsTaskOf scope(sequence.get());
            task();
        };
    }

    class StrandSequence final : public Sequence::Impl {
    public:
        explicit StrandSequence(asio::strand<asio::io_context::executor_type> strand)
            : m_strand(std::move(strand))
        {
        }
        void post(std::function<void()> task) override
        {
            asio::post(m_strand, task_of(shared_from_this(), std::move(task)));
        }
        bool is_current() const override { return m_strand.running_in_this_thread(); }
        asio::any_io_executor executor() const { return m_strand; }

    private:
        asio::strand<asio::io_context::executor_type> m_strand;
    };

    class LoopSequence final : public Sequence::Impl {
    public:
        LoopSequence(std::function<void(std::function<void()>)> post, std::function<bool()> is_current)
            : m_post(std::move(post))
            , m_is_current(std::move(is_current))
        {
        }
        void post(std::function<void()> task) override { m_post(task_of(shared_from_this(), std::move(task))); }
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

std::optional<Sequence> Sequence::current()
{
    if (!s_current_sequence)
        return std::nullopt;
    return Sequence(s_current_sequence->shared_from_this());
}

void Sequence::run_here(std::function<void()> const& task) const
{
    AsTaskOf scope(m_impl.get());
    task();
}

unsigned usable_processors()
{
    // hardware_concurrency() counts the machine's online processors, so a program held
    // to two of eight would start eight workers and behave unlike a two-core machine.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        if (int count = CPU_COUNT(&set); count > 0)
            return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeOptions options)
    : m_worker_count(options.driver == Driver::Caller ? 1
            : options.workers                         ? options.workers
                                                      : std::max(2u, usable_processors()))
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
    // Until it has run, the work counts as the workers' own, so that a runtime its caller
    // drives knows that a completion is still to come (turn()).
    auto counted = asio::prefer(m_pools->workers.get_executor(), asio::execution::outstanding_work.tracked);
    (pool == Pool::Network ? m_pools->network : m_pools->blocking).post([counted, work = std::move(work)] { work(); });
}

size_t Runtime::pool_thread_count(Pool pool) const
{
    return (pool == Pool::Network ? m_pools->network : m_pools->blocking).thread_count();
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
        lock.unlock();
        task();
        return nullptr;
    }
    uint64_t id = pools->next_hook++;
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
        if (!m_pools->hooks_ran) {
            m_pools->hooks_ran = true;
            for (auto& [id, task] : m_pools->hooks)
                task();
        }
    }
    m_pools->workers.stop();
    m_pools->blocking.stop();
    m_pools->network.stop();
    m_pools->worker_threads.join();
    m_pools->blocking.join();
    m_pools->network.join();
}

bool Runtime::stopped() const { return !m_pools || m_pools->stopped; }

bool Runtime::turn()
{
    VERIFY(m_pools->caller_driven);
    if (m_pools->stopped)
        return false;
    // A loop that ran out of work stopped itself; work may have come since.
    if (m_pools->workers.stopped())
        m_pools->workers.restart();
    return m_pools->workers.run_one() > 0;
}

asio::any_io_executor worker_executor(Runtime& runtime) { return runtime.pools().workers.get_executor(); }

std::chrono::milliseconds keep_alive_of(Runtime& runtime) { return runtime.pools().keep_alive; }

void renew_threads_once_idle() { s_renewals.fetch_add(1, std::memory_order_relaxed); }

asio::any_io_executor make_strand_executor(Runtime& runtime)
{
    return asio::make_strand(runtime.pools().workers.get_executor());
}

std::optional<asio::any_io_executor> strand_of(Sequence const& sequence)
{
    if (auto* strand = dynamic_cast<StrandSequence*>(&sequence.impl()))
        return strand->executor();
    return std::nullopt;
}

} // namespace zephrin
