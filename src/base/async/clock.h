#pragma once

#include "base/async/runtime.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zephrin {

// A started timer. Destroying the handle cancels it, as cancel() does: a task that has
// not started never starts, and a task running on another thread is waited for, so
// the owner may go right after. Called from within its own task, cancel() only marks
// it. The task must therefore never wait for the thread that cancels it.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
};

// Where time and timers come from. Features take a Clock& (the runtime's in the
// program, a ManualClock in tests), so every delay is driven by the test, not slept.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Runs `task` on `on` (on a worker, or inline for a ManualClock, without one) once
    // `delay` has passed.
    [[nodiscard]] virtual std::unique_ptr<Timer> start_timer(
        Duration delay, std::function<void()> task, std::optional<Sequence> on = std::nullopt)
        = 0;
};

// The runtime's clock: std::chrono::steady_clock and asio timers on the workers.
class RuntimeClock final : public Clock {
public:
    explicit RuntimeClock(Runtime& runtime)
        : m_runtime(runtime)
    {
    }
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    [[nodiscard]] std::unique_ptr<Timer> start_timer(
        Duration delay, std::function<void()> task, std::optional<Sequence> on = std::nullopt) override;

private:
    Runtime& m_runtime;
};

// A clock that moves only when a test advances it. advance() fires every timer that
// falls due, in the order of their due times (then of their starts): a timer without
// a sequence runs on the calling thread before advance() returns, one with a
// sequence is posted to it. Timers started by a task fire in the same advance when
// they fall due within it. Any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint {} + std::chrono::hours(1))
        : m_now(start)
    {
    }
    ~ManualClock() override;

    TimePoint now() const override;
    [[nodiscard]] std::unique_ptr<Timer> start_timer(
        Duration delay, std::function<void()> task, std::optional<Sequence> on = std::nullopt) override;

    void advance(Duration);
    // Timers started and neither fired nor cancelled.
    size_t pending() const;
    // When the first of them is due.
    std::optional<TimePoint> next_due() const;

    struct Entry;

private:
    mutable std::mutex m_mutex;
    TimePoint m_now;
    uint64_t m_next_order = 0;
    std::vector<std::shared_ptr<Entry>> m_entries;
};

} // namespace zephrin
