#pragma once

// Test support for code that waits on the runtime: a runtime the test's own thread turns,
// with a manual clock, and the completion-style operations run to their end on it.

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/task.h"

#include <functional>
#include <utility>

namespace zephrin::test_support {

namespace detail {

    template<typename T, typename Begin> Task<T> awaiting(Begin begin)
    {
        auto sequence = co_await this_sequence();
        co_return co_await completion_of<T>([&](std::function<void(T)> done) { begin(*sequence, std::move(done)); });
    }

} // namespace detail

struct TurnedRuntime {
    Runtime runtime { RuntimeOptions { .blocking_threads = 2, .network_threads = 2, .driver = Driver::Caller } };
    ManualClock clock;

    // The task's value once it has ended; the clock moves only when nothing else can
    // happen (run_to_end).
    template<typename T> T run(Task<T> task) { return run_to_end(runtime, clock, std::move(task)); }

    // One completion-style operation, `begin(sequence, done)`, to its end: `done` is called
    // on `sequence`, a sequence of this runtime.
    template<typename T, typename Begin> T wait(Begin begin) { return run(detail::awaiting<T>(std::move(begin))); }
};

} // namespace zephrin::test_support
