/*
 * Checks timers on two clocks: a manual one whose time the tests move forward, and the runtime's
 * own, which runs tasks on other threads. The manual tests fix the firing order, the effect of
 * cancelling and the time a task sees. The runtime tests fix what holds once a cancel returns and
 * what a dropped timer releases. start_timer returns an owning handle and dropping it cancels the
 * timer, so handles stay in variables even where nothing uses them again.
 */
#include "base/async/clock.h"
#include "support/manual_clock.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zephrin;
using namespace std::chrono_literals;

// The timers are started out of order, and the two due at 1s must fire in the order they were
// started.
TEST(ManualClock, fires_due_timers_in_order_of_their_due_times_and_no_others)
{
    ManualClock clock;
    auto start = clock.now();
    std::vector<std::string> fired;
    auto late = clock.start_timer(3s, [&] { fired.push_back("late"); });
    auto early = clock.start_timer(1s, [&] { fired.push_back("early"); });
    auto tie = clock.start_timer(1s, [&] { fired.push_back("tie"); });
    clock.advance(999ms);
    EXPECT_TRUE(fired.empty());
    // 999ms + 1ms is exactly 1s: a timer is due as soon as the clock reaches its time, not only
    // after it.
    clock.advance(1ms);
    EXPECT_EQ(fired, (std::vector<std::string> { "early", "tie" }));
    clock.advance(10s);
    EXPECT_EQ(fired, (std::vector<std::string> { "early", "tie", "late" }));
    // The clock ends at 999ms + 1ms + 10s = 11s, although the last timer fired at 3s.
    EXPECT_EQ(clock.now(), start + 11s);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(ManualClock, a_cancelled_or_dropped_timer_never_fires)
{
    ManualClock clock;
    int fired = 0;
    auto cancelled = clock.start_timer(1s, [&] { ++fired; });
    auto dropped = clock.start_timer(1s, [&] { ++fired; });
    cancelled->cancel();
    dropped.reset();
    // Both timers leave the count at once, before any time passes.
    EXPECT_EQ(clock.pending(), 0u);
    clock.advance(1h);
    EXPECT_EQ(fired, 0);
}

// The clock has to stop at each due time instead of jumping to 5s. The first task runs at 1s and
// starts a timer due at 1s + 2s = 3s, which still falls within the same advance and reads 3s.
TEST(ManualClock, a_timer_started_by_a_task_fires_in_the_same_advance_when_due_and_sees_its_time)
{
    ManualClock clock;
    auto start = clock.now();
    // Kept outside the task, because a handle local to it would be dropped when the task returns
    // and take the second timer with it.
    std::unique_ptr<Timer> second;
    std::vector<Clock::Duration> seen;
    auto first = clock.start_timer(1s, [&] {
        seen.push_back(clock.now() - start);
        second = clock.start_timer(2s, [&] { seen.push_back(clock.now() - start); });
    });
    clock.advance(5s);
    EXPECT_EQ(seen, (std::vector<Clock::Duration> { 1s, 3s }));
}

TEST(ManualClock, a_timer_on_a_sequence_runs_there)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    auto sequence = runtime.make_sequence();
    ManualClock clock;
    bool on_sequence = false;
    auto timer = clock.start_timer(
        1s, [&] { on_sequence = sequence.is_current(); }, sequence);
    // The flag is a plain bool written on the sequence, so the task must be over when this call
    // returns; otherwise the read below would race with it.
    test_support::advance_and_settle(clock, 1s, sequence);
    EXPECT_TRUE(on_sequence);
}

TEST(RuntimeClock, a_cancel_waits_for_a_task_running_on_another_thread)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    std::latch started(1);
    std::atomic<bool> ended { false };
    auto timer = runtime.clock().start_timer(0s, [&] {
        started.count_down();
        std::this_thread::sleep_for(50ms);
        ended = true;
    });
    // Without this wait the cancel could come before the task began, and ended would rightly stay
    // false.
    started.wait();
    timer->cancel();
    // The owner may go now: the task is over.
    EXPECT_TRUE(ended);
}

TEST(RuntimeClock, a_task_may_cancel_its_own_timer)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    // A timer of 0s may run its task before start_timer has returned and timer is assigned. The
    // task therefore waits for its handle through this promise.
    std::promise<Timer*> handle;
    auto shared_handle = handle.get_future().share();
    std::promise<void> done;
    std::atomic<int> runs { 0 };
    auto timer = runtime.clock().start_timer(0s, [&] {
        ++runs;
        shared_handle.get()->cancel();
        // Reached only once the task's own cancel has returned.
        done.set_value();
    });
    handle.set_value(timer.get());
    // A cancel that waited for the running task would wait for itself and never return.
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    // The owner's own cancel afterwards returns too, and the task ran once.
    timer->cancel();
    EXPECT_EQ(runs, 1);
}

// Both waits are an hour long, so the sequence can go within the ten seconds allowed only if
// cancelling and dropping release it early.
TEST(RuntimeClock, a_dropped_timer_lets_go_of_its_wait_at_once_not_when_it_would_have_been_due)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    auto sequence = runtime.make_sequence();
    // The wait holds the sequence its task would have run on.
    std::weak_ptr<Sequence::Impl> held = sequence.impl().weak_from_this();
    auto dropped = runtime.clock().start_timer(
        1h, [] {}, sequence);
    auto cancelled = runtime.clock().start_timer(
        1h, [] {}, sequence);
    // Gives up the test's own hold on the first sequence, so that only the two waits can keep it
    // alive.
    sequence = runtime.make_sequence();
    cancelled->cancel();
    dropped.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The release may happen on another thread, so the test polls; the deadline turns a lasting
    // hold into a failure instead of a hang.
    while (!held.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(held.expired()) << "the waits still hold their sequence";
}
