#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace boost::asio {
class thread_pool;
}

namespace zephrin {

// The asynchronous runtime: worker threads for command tasks, a separate pool for
// work that blocks (files, processes, devices), and timers. One per application;
// it outlives every task it runs because its destructor joins them.
class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Starts a detached task on the worker threads.
    void spawn(std::function<void()> task);

    // Runs work on the blocking pool; the future carries its result or its exception.
    template<typename F> auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>>
    {
        using Result = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        auto future = task->get_future();
        post_blocking([task] { (*task)(); });
        return future;
    }

    // Runs the task on a worker thread after the delay. The returned handle cancels it
    // when it is destroyed or reset, unless the task has started already.
    class Timer;
    [[nodiscard]] std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> task);

    // Waits until every queued task has run; used when the application ends.
    void join();

private:
    void post_blocking(std::function<void()> work);

    std::unique_ptr<boost::asio::thread_pool> m_workers;
    std::unique_ptr<boost::asio::thread_pool> m_blocking;
};

} // namespace zephrin
