#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// Work written once as coroutines whose waits are awaited through completions. Whoever
// starts a wait decides where its completion runs: on the calling thread at once (the
// blocking forms tests and older callers use) or later as a task of a sequence of the
// runtime, so nothing holds a thread while the work waits.
namespace zephrin {

// One step, `co_await`ed for its value. Lazy: it starts when awaited or handed to
// start(). The frame goes once the awaiting step has taken the value, or, for a step
// started with start(), right after its completion ran. An exception that ends a step's
// body goes on to the step awaiting it, and from the outermost to `failed`.
template<typename T> class [[nodiscard]] Task {
public:
    struct promise_type {
        std::optional<T> result;
        std::exception_ptr failure;
        std::coroutine_handle<> continuation;
        std::function<void(T)> on_done;
        std::function<void(std::exception_ptr)> on_failure;

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }

        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> handle) noexcept
            {
                auto& promise = handle.promise();
                if (promise.continuation)
                    return promise.continuation;
                auto done = std::move(promise.on_done);
                auto on_failure = std::move(promise.on_failure);
                auto failure = promise.failure;
                auto result = std::move(promise.result);
                handle.destroy();
                if (failure) {
                    if (on_failure)
                        on_failure(failure);
                } else if (done) {
                    done(std::move(*result));
                }
                return std::noop_coroutine();
            }
            void await_resume() noexcept { }
        };
        FinalAwaiter final_suspend() noexcept { return {}; }

        void return_value(T value) { result.emplace(std::move(value)); }
        void unhandled_exception() { failure = std::current_exception(); }
    };

    Task(Task&& other) noexcept
        : m_handle(std::exchange(other.m_handle, {}))
    {
    }
    Task(Task const&) = delete;
    Task& operator=(Task const&) = delete;
    Task& operator=(Task&&) = delete;
    ~Task()
    {
        if (m_handle)
            m_handle.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept
    {
        m_handle.promise().continuation = awaiting;
        return m_handle;
    }
    T await_resume()
    {
        if (m_handle.promise().failure)
            std::rethrow_exception(m_handle.promise().failure);
        return std::move(*m_handle.promise().result);
    }

    // Runs the step; `done` gets its value once it has ended (before start returns when
    // every wait completed at once), `failed` an exception that ended its body.
    void start(std::function<void(T)> done, std::function<void(std::exception_ptr)> failed) &&
    {
        auto handle = std::exchange(m_handle, {});
        handle.promise().on_done = std::move(done);
        handle.promise().on_failure = std::move(failed);
        handle.resume();
    }

private:
    explicit Task(std::coroutine_handle<promise_type> handle)
        : m_handle(handle)
    {
    }

    std::coroutine_handle<promise_type> m_handle;
};

// Awaits one completion: `begin(done)` starts the wait and `done(value)` ends it, once,
// on the calling thread at once or later from a task of the sequence the step runs on.
// A `done` that is dropped uncalled leaves the step suspended: its owner's end (a
// runtime shutdown) takes the frame with it.
template<typename T, typename Begin> auto completion_of(Begin begin)
{
    struct Awaiter {
        struct Slot {
            std::optional<T> value;
            std::coroutine_handle<> waiting;
            // Set by whichever of the begin's return and the completion comes second.
            std::atomic<bool> other_side_done { false };
        };
        Begin begin;
        std::shared_ptr<Slot> slot = std::make_shared<Slot>();

        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> handle)
        {
            slot->waiting = handle;
            begin([slot = slot](T value) {
                slot->value.emplace(std::move(value));
                if (slot->other_side_done.exchange(true))
                    slot->waiting.resume();
            });
            // Completed already: carry on without suspending.
            return !slot->other_side_done.exchange(true);
        }
        T await_resume() { return std::move(*slot->value); }
    };
    return Awaiter { std::move(begin) };
}

} // namespace zephrin
