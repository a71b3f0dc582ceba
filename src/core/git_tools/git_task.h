#pragma once

#include "base/error.h"
#include "base/process.h"
#include "base/task.h"

#include <exception>
#include <functional>
#include <memory>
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

// One step of an operation, `co_await`ed for its result (base/task.h).
template<typename T> using GitTask = Task<ErrorOr<T>>;

// Runs an operation; `done` gets its result once it has ended (before this returns when
// every run completed at once). An exception that ends the operation, or a step it
// awaits, becomes an error with the prefix before its text.
template<typename T>
void start_git_task(GitTask<T> task, std::function<void(ErrorOr<T>)> done, std::string exception_prefix = {})
{
    auto finish = std::make_shared<std::function<void(ErrorOr<T>)>>(std::move(done));
    std::move(task).start([finish](ErrorOr<T> result) { (*finish)(std::move(result)); },
        [finish, prefix = std::move(exception_prefix)](std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (std::exception const& exception) {
                (*finish)(make_error(prefix + exception.what()));
            } catch (...) {
                (*finish)(make_error(prefix + "unknown exception"));
            }
        });
}

// Runs an operation with the blocking runner to its end on the calling thread.
template<typename T> ErrorOr<T> run_to_end(GitTask<T> task)
{
    std::optional<ErrorOr<T>> result;
    start_git_task<T>(std::move(task), [&](ErrorOr<T> value) { result.emplace(std::move(value)); });
    VERIFY(result.has_value());
    return std::move(*result);
}

// Awaits one run of the runner.
inline auto run_step(GitRunner& runner, process::RunOptions options)
{
    return completion_of<ErrorOr<process::Output>>(
        [&runner, options = std::move(options)](std::function<void(ErrorOr<process::Output>)> done) mutable {
            runner.start(std::move(options), std::move(done));
        });
}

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
