#pragma once

#include "base/error.h"
#include "base/process.h"

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// How a git operation, written once as a coroutine, runs its tools: one after another on
// the calling thread (the blocking forms the tests and other callers use), or on the
// runtime, each run awaited through its completion so no thread is held while git works.
// Internal to the git tools.
namespace zephrin::git_tools {

// Where the runs of one operation go.
class GitRunner {
public:
    virtual ~GitRunner() = default;
    // Starts the run and calls `done` exactly once, possibly before start returns.
    virtual void start(process::RunOptions, std::function<void(ErrorOr<process::Output>)> done) = 0;
};

// The runner of the blocking forms: each run blocks the calling thread.
class BlockingRunner final : public GitRunner {
public:
    void start(process::RunOptions options, std::function<void(ErrorOr<process::Output>)> done) override
    {
        done(process::run(options));
    }
};

// The runner on the runtime: each run's completion resumes the operation on `reply_on`.
class RuntimeRunner final : public GitRunner {
public:
    RuntimeRunner(Runtime& runtime, Sequence reply_on)
        : m_runtime(runtime)
        , m_reply_on(std::move(reply_on))
    {
    }
    void start(process::RunOptions options, std::function<void(ErrorOr<process::Output>)> done) override
    {
        process::run_async(m_runtime, std::move(options), m_reply_on, std::move(done));
    }

private:
    Runtime& m_runtime;
    Sequence m_reply_on;
};

// One step of an operation: `co_await`ed for its result. Lazy: it starts when awaited or
// handed to start(). The frame goes when the awaiting operation has taken the result,
// or, for an operation started with start(), right after its completion ran.
template<typename T> class [[nodiscard]] GitTask {
public:
    struct promise_type {
        std::optional<ErrorOr<T>> result;
        std::coroutine_handle<> continuation;
        std::function<void(ErrorOr<T>)> on_done;
        // Put before the text of an exception that ends the task.
        std::string exception_prefix;

        GitTask get_return_object() { return GitTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }

        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> handle) noexcept
            {
                auto& promise = handle.promise();
                if (promise.continuation)
                    return promise.continuation;
                auto done = std::move(promise.on_done);
                auto result = std::move(*promise.result);
                handle.destroy();
                if (done)
                    done(std::move(result));
                return std::noop_coroutine();
            }
            void await_resume() noexcept { }
        };
        FinalAwaiter final_suspend() noexcept { return {}; }

        void return_value(ErrorOr<T> value) { result.emplace(std::move(value)); }
        void unhandled_exception()
        {
            try {
                std::rethrow_exception(std::current_exception());
            } catch (std::exception const& exception) {
                result.emplace(make_error(exception_prefix + exception.what()));
            } catch (...) {
                result.emplace(make_error(exception_prefix + "unknown exception"));
            }
        }
    };

    GitTask(GitTask&& other) noexcept
        : m_handle(std::exchange(other.m_handle, {}))
    {
    }
    GitTask(GitTask const&) = delete;
    GitTask& operator=(GitTask const&) = delete;
    GitTask& operator=(GitTask&&) = delete;
    ~GitTask()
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
    ErrorOr<T> await_resume() { return std::move(*m_handle.promise().result); }

    // Runs the operation; `done` gets its result once it has ended (before start returns
    // when every run completed at once). An exception that ends the operation's own body
    // becomes an error with the prefix before its text.
    void start(std::function<void(ErrorOr<T>)> done, std::string exception_prefix = {}) &&
    {
        auto handle = std::exchange(m_handle, {});
        handle.promise().on_done = std::move(done);
        handle.promise().exception_prefix = std::move(exception_prefix);
        handle.resume();
    }

private:
    explicit GitTask(std::coroutine_handle<promise_type> handle)
        : m_handle(handle)
    {
    }

    std::coroutine_handle<promise_type> m_handle;
};

// Runs an operation with the blocking runner to its end on the calling thread.
template<typename T> ErrorOr<T> run_to_end(GitTask<T> task)
{
    std::optional<ErrorOr<T>> result;
    std::move(task).start([&](ErrorOr<T> value) { result.emplace(std::move(value)); });
    VERIFY(result.has_value());
    return std::move(*result);
}

// Awaits one run of the runner.
class RunStep {
public:
    RunStep(GitRunner& runner, process::RunOptions options)
        : m_runner(runner)
        , m_options(std::move(options))
    {
    }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle)
    {
        m_handle = handle;
        m_runner.start(std::move(m_options), [this](ErrorOr<process::Output> output) {
            m_result.emplace(std::move(output));
            // Whoever comes second resumes: the completion when the operation has
            // suspended already, else the operation goes on without suspending.
            if (m_settled.exchange(true))
                m_handle.resume();
        });
        return !m_settled.exchange(true);
    }
    ErrorOr<process::Output> await_resume() { return std::move(*m_result); }

private:
    GitRunner& m_runner;
    process::RunOptions m_options;
    std::coroutine_handle<> m_handle;
    std::optional<ErrorOr<process::Output>> m_result;
    std::atomic<bool> m_settled { false };
};

// A run's arguments. A braced list in an expression that also awaits trips the
// compiler's coroutine support (g++ 12), so tasks build their lists through this.
template<typename... Words> std::vector<std::string> argv(Words&&... words)
{
    std::vector<std::string> arguments;
    arguments.reserve(sizeof...(Words));
    (arguments.emplace_back(std::forward<Words>(words)), ...);
    return arguments;
}

} // namespace zephrin::git_tools

// In a git task: the value of an ErrorOr, or the task ends with its error.
#define CO_TRY(target, expression)                                                                                     \
    auto target##_result = (expression);                                                                               \
    if (!target##_result)                                                                                              \
        co_return std::unexpected(std::move(target##_result.error()));                                                 \
    auto target = std::move(*target##_result)

// The same for an ErrorOr<void>.
#define CO_TRY_VOID(expression)                                                                                        \
    if (auto check_result = (expression); !check_result)                                                               \
    co_return std::unexpected(std::move(check_result.error()))
