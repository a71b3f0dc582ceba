#pragma once

#include "base/error.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The program's async model, in short (base/async/task.h shows how a wait is written):
// - The UI thread runs the backend's loop; GTK, WebKit and window work happen there
//   (App::post_to_ui, App::ui_sequence()).
// - Worker threads run short tasks that never wait: command tasks, completions,
//   timers, sockets and child waits (runtime.spawn, a Sequence's post).
// - State that several tasks touch lives on one Sequence (a strand of the workers):
//   its tasks run one at a time, so the state needs no lock of its own.
// - Work that blocks goes to a pool with a completion, never waited for on a worker:
//   runtime.run_blocking(work, reply_on, completion) runs `work` on the blocking pool
//   (files, databases, children, devices) or, with Pool::Network, on the network pool
//   (peers that may never answer), and hands its result to `completion` on `reply_on`.
// - Every delay is a timer of a Clock (runtime.clock(), or a ManualClock in tests),
//   cancelled when its handle goes; nothing sleeps.
// - No thread is detached: the runtime owns every task it runs and shutdown() stops
//   and joins them before what they touch is destroyed.
namespace zephrin {

class Clock;
class Timer;

// Tasks posted to a sequence run one at a time, in the order they were posted, on
// whatever thread the sequence's loop uses. A cheap handle; copies name the same
// sequence. Made by Runtime::make_sequence() (a strand of the workers) or over another
// loop with from_loop() (the UI thread).
class Sequence {
public:
    class Impl : public std::enable_shared_from_this<Impl> {
    public:
        virtual ~Impl() = default;
        virtual void post(std::function<void()> task) = 0;
        virtual bool is_current() const = 0;
    };

    explicit Sequence(std::shared_ptr<Impl> impl)
        : m_impl(std::move(impl))
    {
    }

    // A sequence over a loop of its own: how to post to it, and whether the calling
    // thread is the loop's.
    static Sequence from_loop(std::function<void(std::function<void()>)> post, std::function<bool()> is_current);

    void post(std::function<void()> task) const { m_impl->post(std::move(task)); }
    // Whether the calling code runs as a task of this sequence.
    bool is_current() const { return m_impl->is_current(); }
    // The sequence whose task runs on the calling thread; none outside every sequence's
    // tasks.
    static std::optional<Sequence> current();
    // Runs `task` on the calling thread as a task of this sequence: for the glue that
    // runs a handler straight on the sequence's strand.
    void run_here(std::function<void()> const& task) const;

    Impl& impl() const { return *m_impl; }
    bool operator==(Sequence const& other) const { return m_impl == other.m_impl; }

private:
    std::shared_ptr<Impl> m_impl;
};

// Who runs the workers' tasks (sequences, timers, sockets).
enum class Driver {
    Threads, // threads of the runtime
    Caller, // tests: the thread that calls turn(), one task at a time (base/async/task.h's run_to_end)
};

struct RuntimeOptions {
    // Threads for tasks, sequences, timers and sockets; 0 takes one per processor the
    // process may run on (usable_processors()), at least two.
    unsigned workers = 0;
    // At most this many threads for work that blocks on disks, databases, children and
    // devices; each starts when work finds no idle one.
    unsigned blocking_threads = 16;
    // At most this many threads for work that waits on network peers, which may never
    // answer; kept apart so that hung peers never hold up file and database work.
    unsigned network_threads = 32;
    // A pool thread idle this long ends, and gives back the allocator's cache of the
    // blocks it freed; so does a worker thread that has run tasks, and a fresh thread
    // takes its place. Long enough that a burst of work with pauses of a few seconds
    // keeps its threads; ten seconds, as Tokio's blocking pool keeps its threads.
    std::chrono::milliseconds pool_keep_alive = std::chrono::seconds(10);
    Driver driver = Driver::Threads;
};

// Asks every thread of the process's runtimes that has run work to give way, as past
// the keep-alive, once it has been idle for a second: after a large structure goes, the
// blocks it freed sit in the caches of the threads that freed them, pinning the pages
// around them, until those threads end. Fresh threads are not asked again. Any thread.
void renew_threads_once_idle();

// The processors the calling thread may run on: its affinity mask, which a container's
// cpuset or `taskset` narrows, rather than every processor the machine has online.
unsigned usable_processors();

// Which pool runs work that blocks.
enum class Pool {
    Blocking, // disks, databases, children, devices
    Network, // peers on the network
};

// The asynchronous runtime. One per application; its owner calls shutdown() (or
// destroys it) before anything its tasks touch is destroyed. Every member may be
// called from any thread.
class Runtime {
public:
    explicit Runtime(RuntimeOptions = {});
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    unsigned worker_count() const { return m_worker_count; }
    // The threads a pool of blocking work has started so far.
    size_t pool_thread_count(Pool) const;

    // Runs a task on a worker thread. The runtime owns it.
    void spawn(std::function<void()> task);

    // A new sequence over the worker threads.
    [[nodiscard]] Sequence make_sequence();

    // Runs `work` on the pool, then `completion(result)` on `reply_on` (`completion()`
    // when the work returns nothing). Work that may fail returns ErrorOr<T>; one that
    // throws then completes with the exception's text as an error. No worker waits.
    template<typename Work, typename Completion>
    void run_blocking(Work work, Sequence reply_on, Completion completion, Pool pool = Pool::Blocking);

    // Runs `work` on the pool with no one waiting for it; the runtime owns it until it
    // ends. The future is kept for callers that predate run_blocking: new code ignores
    // it and hands the result on with run_blocking instead of waiting.
    template<typename F> auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>>
    {
        return spawn_blocking(Pool::Blocking, std::move(work));
    }
    template<typename F> auto spawn_blocking(Pool pool, F work) -> std::future<std::invoke_result_t<F>>
    {
        using Result = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        auto future = task->get_future();
        post_to(pool, [task] { (*task)(); });
        return future;
    }

    // The runtime's real clock: timers on the worker threads.
    Clock& clock() { return *m_clock; }
    // Runs the task on a worker (or on `on`) after the delay, unless the returned
    // handle is cancelled or destroyed first.
    [[nodiscard]] std::unique_ptr<Timer> after(
        std::chrono::milliseconds delay, std::function<void()> task, std::optional<Sequence> on = std::nullopt);

    // A runtime its caller drives: runs the next task that is ready, first waiting for a
    // socket, a timer or work of a pool in flight to make one ready. False when nothing
    // is ready or in flight, so that only the caller can make anything happen (a manual
    // clock moved on), or once the runtime has stopped.
    bool turn();

    // Stops every pool: queued tasks and pending timers and waits are dropped, running
    // tasks end, and their threads are joined. Idempotent; later posts are dropped.
    // Never called from a task of the runtime.
    void shutdown();
    bool stopped() const;

    // For the asio glue in runtime_asio.h.
    struct Pools;
    Pools& pools() { return *m_pools; }

private:
    void post_to(Pool, std::function<void()> work);

    unsigned m_worker_count = 0;
    std::unique_ptr<Pools> m_pools;
    std::unique_ptr<Clock> m_clock;
};

namespace detail {

    template<typename T> struct IsErrorOr : std::false_type {
    };
    template<typename T> struct IsErrorOr<ErrorOr<T>> : std::true_type {
    };

} // namespace detail

template<typename Work, typename Completion>
void Runtime::run_blocking(Work work, Sequence reply_on, Completion completion, Pool pool)
{
    using Result = std::invoke_result_t<Work&>;
    // std::function needs copies; the work and its completion may be move-only.
    struct State {
        Work work;
        Completion completion;
        Sequence reply_on;
    };
    auto state = std::make_shared<State>(State { std::move(work), std::move(completion), std::move(reply_on) });
    post_to(pool, [state] {
        if constexpr (std::is_void_v<Result>) {
            state->work();
            auto reply_on = state->reply_on;
            reply_on.post([state] { state->completion(); });
        } else {
            auto result = [&]() -> std::optional<Result> {
                if constexpr (detail::IsErrorOr<Result>::value) {
                    try {
                        return state->work();
                    } catch (std::exception const& exception) {
                        return Result(make_error(exception.what()));
                    }
                } else {
                    return state->work();
                }
            }();
            auto value = std::make_shared<Result>(std::move(*result));
            auto reply_on = state->reply_on;
            reply_on.post([state, value] { state->completion(std::move(*value)); });
        }
    });
}

} // namespace zephrin
