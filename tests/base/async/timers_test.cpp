/*
 * Drives repeating timers, one-shot timers and an async lock with time supplied in two ways. Tests
 * on ManualClock step time by hand, so due callbacks have run when advance returns and exact
 * instants can be compared. Tests on Runtime use real worker threads, so they share state through
 * atomics or a mutex and limit how long they wait. Much of the checking is about what becomes of
 * work still pending, or running, when its owner goes.
 */
#include "base/async/async_lock.h"
#include "base/async/clock.h"
#include "base/async/repeating_timer.h"
#include "base/async/runtime.h"
#include "base/async/timer_set.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace zephrin;
using namespace std::chrono_literals;

namespace {

TEST(RepeatingTimer, runs_one_period_after_each_run_until_its_handle_goes)
{
    ManualClock clock;
    std::vector<Clock::TimePoint> runs;
    auto start = clock.now();
    {
        RepeatingTimer timer(clock, 40ms, [&] { runs.push_back(clock.now()); });
        clock.advance(39ms);
        EXPECT_TRUE(runs.empty());
        clock.advance(1ms);
        EXPECT_EQ(runs, (std::vector { start + 40ms }));
        // From 40ms to 125ms, passing the due times 80 and 120. Each run records its own due time,
        // not 125, so the clock must stop at each one on the way.
        clock.advance(85ms);
        EXPECT_EQ(runs, (std::vector { start + 40ms, start + 80ms, start + 120ms }));
        // The run due at 160ms is the one still waiting.
        EXPECT_EQ(clock.pending(), 1u);
    }
    EXPECT_EQ(clock.pending(), 0u);
    clock.advance(1s);
    EXPECT_EQ(runs.size(), 3u);
}

TEST(RepeatingTimer, a_task_that_drops_its_own_timer_runs_no_more)
{
    ManualClock clock;
    int runs = 0;
    // Declared ahead of its value so that the task can capture the pointer and reset it.
    std::unique_ptr<RepeatingTimer> timer;
    timer = std::make_unique<RepeatingTimer>(clock, 10ms, [&] {
        // The second run, at 20ms, destroys the timer from inside its own callback, so that
        // destruction must not wait for the run to end.
        if (++runs == 2)
            timer.reset();
    });
    clock.advance(1s);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(RepeatingTimer, going_waits_for_a_run_in_progress_on_the_runtime)
{
    Runtime runtime({ .workers = 2 });
    std::atomic<bool> in_run { false };
    std::atomic<bool> after_end { false };
    std::atomic<int> runs_after_end { 0 };
    {
        RepeatingTimer timer(runtime.clock(), 1ms, [&] {
            if (after_end)
                ++runs_after_end;
            in_run = true;
            std::this_thread::sleep_for(20ms);
        });
        // The flag is set before the 20ms sleep, so leaving this loop promptly lets the scope end
        // while the run is still sleeping.
        for (int i = 0; i < 1000 && !in_run; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(in_run);
    }
    // Set only after the destructor has returned, so a run that starts later counts itself. The
    // 30ms that follow span many 1ms periods.
    after_end = true;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs_after_end, 0);
}

TEST(TimerSet, each_task_runs_once_after_its_delay_and_those_pending_go_with_the_set)
{
    ManualClock clock;
    std::vector<int> ran;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        TimerSet timers(clock);
        timers.after(150ms, [&] { ran.push_back(1); });
        timers.after(50ms, [&] { ran.push_back(2); });
        // The closure becomes the sole owner of the integer, so the weak pointer tells whether the
        // task itself still exists.
        timers.after(1h, [&ran, held = std::move(held)] { ran.push_back(3); });
        EXPECT_EQ(timers.pending(), 3u);
        // At 149ms only the 50ms task is due; one more millisecond reaches 150. Order follows the
        // due time, not the order of the calls.
        clock.advance(149ms);
        EXPECT_EQ(ran, (std::vector { 2 }));
        clock.advance(1ms);
        EXPECT_EQ(ran, (std::vector { 2, 1 }));
        EXPECT_EQ(timers.pending(), 1u);
        EXPECT_FALSE(watch.expired());
    }
    // The pending task and what it held are gone; it never runs.
    EXPECT_TRUE(watch.expired());
    clock.advance(2h);
    EXPECT_EQ(ran, (std::vector { 2, 1 }));
}

// Many waiters behind a held lock need no thread: with two workers, a hundred
// continuations queue and run in the order they asked once the holder lets go.
TEST(AsyncLock, waiters_queue_without_threads_and_run_in_order_one_at_a_time)
{
    Runtime runtime({ .workers = 2 });
    AsyncLock lock(runtime.make_sequence());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    AsyncLock::Guard first;
    // Moving the guard out of the continuation keeps the lock held after the continuation returns.
    lock.acquire([&](AsyncLock::Guard guard) {
        std::lock_guard hold(mutex);
        first = std::move(guard);
        changed.notify_all();
    });
    {
        std::unique_lock hold(mutex);
        // The predicate covers a notification sent before the wait begins, and the time limit
        // turns a hang into a failure.
        ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return first != nullptr; }));
    }
    constexpr int WAITERS = 100;
    for (int i = 0; i < WAITERS; ++i) {
        lock.acquire([&, i](AsyncLock::Guard) {
            std::lock_guard hold(mutex);
            order.push_back(i);
            changed.notify_all();
            // The guard goes at the end of the continuation, handing the lock on.
        });
    }
    {
        std::lock_guard hold(mutex);
        EXPECT_TRUE(order.empty());
    }
    // A guard may be handed to a completion on another thread and dropped there.
    std::thread([guard = std::move(first)] {}).join();
    std::unique_lock hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return order.size() == WAITERS; }));
    // One thread asked in the order 0 to 99, so each index must hold its own number.
    for (int i = 0; i < WAITERS; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

} // namespace
