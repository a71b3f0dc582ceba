#include "base/async/runtime.h"
#include "base/async/thread_checker.h"
#include "support/manual_clock.h"
#include "support/process_threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zephrin;

TEST(Runtime, tasks_of_a_sequence_run_one_at_a_time_in_order_and_know_their_sequence)
{
    Runtime runtime(RuntimeOptions { .workers = 4 });
    auto sequence = runtime.make_sequence();
    auto other = runtime.make_sequence();
    EXPECT_FALSE(sequence.is_current());
    // No lock: the sequence is the only guard of this state.
    std::vector<int> order;
    int running = 0;
    bool overlapped = false;
    bool knew_itself = true;
    for (int i = 0; i < 200; ++i) {
        sequence.post([&, i] {
            overlapped |= ++running > 1;
            knew_itself &= sequence.is_current() && !other.is_current();
            order.push_back(i);
            --running;
        });
    }
    test_support::settle(sequence);
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(knew_itself);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(Runtime, blocking_work_holds_no_worker_and_answers_on_the_given_sequence)
{
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 4 });
    auto sequence = runtime.make_sequence();
    // Four pieces of blocking work wait at once; the two workers stay free meanwhile.
    std::latch release(1);
    std::atomic<int> answered { 0 };
    std::atomic<bool> answered_on_sequence { true };
    for (int i = 0; i < 4; ++i) {
        runtime.run_blocking(
            [&release, i] {
                release.wait();
                return i;
            },
            sequence,
            [&](int) {
                answered_on_sequence = answered_on_sequence && sequence.is_current();
                ++answered;
            });
    }
    std::latch workers_ran(3);
    for (int i = 0; i < 3; ++i)
        runtime.spawn([&] { workers_ran.count_down(); });
    workers_ran.wait();
    EXPECT_EQ(answered, 0);
    release.count_down();
    while (answered < 4)
        std::this_thread::yield();
    EXPECT_TRUE(answered_on_sequence);
}

TEST(Runtime, network_waits_leave_the_blocking_pool_free)
{
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 2, .network_threads = 4 });
    auto sequence = runtime.make_sequence();
    std::latch release(1);
    for (int i = 0; i < 4; ++i)
        runtime.run_blocking([&release] { release.wait(); }, sequence, [] {}, Pool::Network);
    std::promise<std::string> read;
    runtime.run_blocking([] { return std::string("file"); }, sequence, [&](std::string text) { read.set_value(text); });
    EXPECT_EQ(read.get_future().get(), "file");
    release.count_down();
}

TEST(Runtime, pools_of_blocking_work_start_threads_only_for_work_that_finds_none_idle_up_to_their_limit)
{
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 3, .network_threads = 32 });
    // Nothing has asked for them yet.
    EXPECT_EQ(runtime.pool_thread_count(Pool::Blocking), 0u);
    EXPECT_EQ(runtime.pool_thread_count(Pool::Network), 0u);

    std::latch release(1);
    std::mutex mutex;
    int running = 0;
    int most_at_once = 0;
    auto wait = [&] {
        {
            std::lock_guard lock(mutex);
            most_at_once = std::max(most_at_once, ++running);
        }
        release.wait();
        std::lock_guard lock(mutex);
        --running;
    };
    std::vector<std::future<void>> network;
    for (int i = 0; i < 2; ++i)
        network.push_back(runtime.spawn_blocking(Pool::Network, wait));
    std::vector<std::future<void>> blocking;
    for (int i = 0; i < 6; ++i)
        blocking.push_back(runtime.spawn_blocking(wait));
    // Two waits need two threads, not the 32 the pool may have; six waits get the three
    // the other pool may have, and the rest queue until one is free.
    EXPECT_EQ(runtime.pool_thread_count(Pool::Network), 2u);
    EXPECT_EQ(runtime.pool_thread_count(Pool::Blocking), 3u);
    while (true) {
        std::lock_guard lock(mutex);
        if (running == 5)
            break;
    }
    release.count_down();
    for (auto& done : blocking)
        done.get();
    for (auto& done : network)
        done.get();
    EXPECT_EQ(most_at_once, 5);
    EXPECT_EQ(runtime.pool_thread_count(Pool::Blocking), 3u);
}

// A pool thread idle past the keep-alive ends (the allocator returns its cache only
// then); work that comes afterwards starts a thread again, in both pools, and a thread
// that ended is joined without the pool's stop waiting on it.
TEST(Runtime, pool_threads_idle_past_the_keep_alive_end_and_later_work_still_runs)
{
    Runtime runtime(RuntimeOptions {
        .workers = 2, .blocking_threads = 2, .network_threads = 2, .pool_keep_alive = std::chrono::milliseconds(20) });
    // A bound on a hang, not on speed: the threads end 20 ms after their last task.
    auto wait_for_no_threads = [&](Pool pool) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (runtime.pool_thread_count(pool) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return runtime.pool_thread_count(pool);
    };
    for (Pool pool : { Pool::Blocking, Pool::Network }) {
        for (int burst = 0; burst < 3; ++burst) {
            // Two tasks at once need both threads; each burst finds the last one's gone.
            std::latch both(2);
            auto first = runtime.spawn_blocking(pool, [&] {
                both.arrive_and_wait();
                return std::this_thread::get_id();
            });
            auto second = runtime.spawn_blocking(pool, [&] {
                both.arrive_and_wait();
                return std::this_thread::get_id();
            });
            EXPECT_NE(first.get(), second.get());
            EXPECT_EQ(wait_for_no_threads(pool), 0u) << "burst " << burst;
        }
    }
    // What runs on a thread's way out is over by the stop: a thread that ended last is
    // joined there.
    runtime.shutdown();
}

namespace {

// The kernel's ids of the threads that run `count` tasks at once, each task held until
// all have a thread of their own: so it takes `count` workers. Fewer ids when the
// workers did not all take one within a bound on a hang. Kernel ids, since a fresh
// thread often gets the std::thread::id of one that ended (glibc reuses its stack).
std::set<pid_t> threads_running_tasks_at_once(Runtime& runtime, size_t count)
{
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<pid_t> threads;
        size_t ended = 0;
    };
    auto state = std::make_shared<State>();
    for (size_t i = 0; i < count; ++i) {
        runtime.spawn([state, count] {
            std::unique_lock lock(state->mutex);
            state->threads.insert(gettid());
            state->changed.notify_all();
            state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->threads.size() == count; });
            ++state->ended;
            state->changed.notify_all();
        });
    }
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->ended == count; });
    return state->threads;
}

} // namespace

// A worker that ran tasks and then found none for the keep-alive hands its place to a
// fresh thread (glibc gives a thread's cache of freed blocks back only as the thread
// ends). The fresh threads serve tasks, sequences and the reactor's waits as the first
// ones did, and there are as many of them.
TEST(Runtime, workers_idle_past_the_keep_alive_after_running_tasks_give_way_to_fresh_threads_that_serve_the_same)
{
    size_t const workers = 3;
    Runtime runtime(RuntimeOptions { .workers = workers, .pool_keep_alive = std::chrono::milliseconds(20) });
    auto const first = threads_running_tasks_at_once(runtime, workers);
    ASSERT_EQ(first.size(), workers);
    auto any_of_the_first = [&](std::set<pid_t> const& threads) {
        return std::ranges::any_of(threads, [&](pid_t thread) { return first.contains(thread); });
    };
    // Each look runs tasks too, so the threads it finds give way in their turn; what
    // counts is that none of the first ones is left. A bound on a hang.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::set<pid_t> later;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        later = threads_running_tasks_at_once(runtime, workers);
        ASSERT_EQ(later.size(), workers) << "a worker is missing";
    } while (any_of_the_first(later) && std::chrono::steady_clock::now() < deadline);
    EXPECT_FALSE(any_of_the_first(later));

    auto sequence = runtime.make_sequence();
    std::promise<bool> knew_its_sequence;
    sequence.post([&] { knew_its_sequence.set_value(sequence.is_current() && Sequence::current() == sequence); });
    EXPECT_TRUE(knew_its_sequence.get_future().get());
    // A timer waits in the reactor, which the first threads handed on as they left.
    std::promise<void> fired;
    auto timer = runtime.after(std::chrono::milliseconds(1), [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A fresh worker has no cache to give back: an idle program keeps its threads.
TEST(Runtime, workers_that_have_run_nothing_stay_however_long_they_idle)
{
    Runtime runtime(RuntimeOptions { .workers = 3, .pool_keep_alive = std::chrono::milliseconds(5) });
    auto const before = test_support::threads_of_this_process();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(test_support::threads_of_this_process(), before);
}

// The stop comes before, during and after the hand-overs of idle workers: every thread,
// those that ended and their replacements, is joined by then (a thread left unjoined
// aborts the process; the sanitizer build sees a race).
TEST(Runtime, a_stop_while_idle_workers_hand_over_to_fresh_threads_joins_them_all)
{
    for (int round = 0; round < 100; ++round) {
        Runtime runtime(RuntimeOptions { .workers = 4, .pool_keep_alive = std::chrono::milliseconds(1) });
        ASSERT_EQ(threads_running_tasks_at_once(runtime, 4).size(), 4u);
        std::this_thread::sleep_for(std::chrono::microseconds(round * 30 % 3000));
        runtime.shutdown();
    }
}

TEST(Runtime, blocking_work_that_throws_completes_with_an_error)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    auto sequence = runtime.make_sequence();
    std::promise<ErrorOr<int>> result;
    runtime.run_blocking([]() -> ErrorOr<int> { throw std::runtime_error("disk on fire"); }, sequence,
        [&](ErrorOr<int> value) { result.set_value(std::move(value)); });
    auto value = result.get_future().get();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, "disk on fire");
}

TEST(Runtime, move_only_results_reach_their_completion)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    auto sequence = runtime.make_sequence();
    std::promise<int> seen;
    runtime.run_blocking(
        [] { return std::make_unique<int>(7); }, sequence, [&](std::unique_ptr<int> value) { seen.set_value(*value); });
    EXPECT_EQ(seen.get_future().get(), 7);
}

TEST(Runtime, the_worker_count_is_the_one_asked_for)
{
    EXPECT_EQ(Runtime(RuntimeOptions { .workers = 2 }).worker_count(), 2u);
    EXPECT_GE(Runtime().worker_count(), 2u);
}

TEST(Runtime, without_a_worker_count_it_takes_one_per_processor_the_thread_may_run_on)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    if (cpus.size() < 3)
        GTEST_SKIP() << "needs a process allowed on at least 3 processors, has " << cpus.size();
    // As under `taskset -c` or a container's cpuset on a machine with more processors
    // online; a thread of its own, so the test's process keeps its mask.
    for (size_t narrowed : { 1u, 2u, 3u }) {
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < narrowed; ++i)
                CPU_SET(cpus[i], &set);
            ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
            EXPECT_EQ(usable_processors(), narrowed);
            EXPECT_EQ(Runtime().worker_count(), std::max<size_t>(2, narrowed)) << "narrowed to " << narrowed;
        }).join();
    }
}

TEST(Runtime, shutdown_drops_pending_timers_and_queued_work_and_joins_the_running)
{
    auto runtime = std::make_unique<Runtime>(RuntimeOptions { .workers = 2, .blocking_threads = 1 });
    std::atomic<bool> timer_ran { false };
    std::atomic<bool> queued_ran { false };
    std::atomic<bool> running_ended { false };
    auto timer = runtime->after(std::chrono::hours(1), [&] { timer_ran = true; });
    std::latch started(1);
    (void)runtime->spawn_blocking([&] {
        started.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        running_ended = true;
    });
    (void)runtime->spawn_blocking([&] { queued_ran = true; });
    started.wait();
    runtime->shutdown();
    EXPECT_TRUE(running_ended);
    EXPECT_FALSE(queued_ran);
    EXPECT_TRUE(runtime->stopped());
    // A task posted after shutdown is dropped, not run.
    runtime->spawn([&] { queued_ran = true; });
    timer.reset();
    runtime.reset();
    EXPECT_FALSE(queued_ran);
    EXPECT_FALSE(timer_ran);
}

TEST(Runtime, a_real_timer_runs_its_task_on_its_sequence)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    auto sequence = runtime.make_sequence();
    std::promise<bool> ran_on_sequence;
    auto timer = runtime.after(
        std::chrono::milliseconds(1), [&] { ran_on_sequence.set_value(sequence.is_current()); }, sequence);
    EXPECT_TRUE(ran_on_sequence.get_future().get());
}

TEST(Runtime, a_sequence_check_fails_off_its_sequence)
{
    if (!DEBUG_CHECKS_ENABLED)
        GTEST_SKIP() << "built without ZEPHRIN_DEBUG_CHECKS";
    Runtime runtime(RuntimeOptions { .workers = 2 });
    auto sequence = runtime.make_sequence();
    EXPECT_DEATH(ASSERT_ON_SEQUENCE(sequence), "is_current");
    std::promise<void> checked;
    sequence.post([&] {
        ASSERT_ON_SEQUENCE(sequence);
        checked.set_value();
    });
    checked.get_future().wait();
}

TEST(ThreadChecker, binds_to_its_thread_or_after_a_detach_to_the_next_one)
{
    ThreadChecker checker;
    EXPECT_TRUE(checker.called_on_valid_thread());
    bool elsewhere = true;
    std::thread([&] { elsewhere = checker.called_on_valid_thread(); }).join();
    EXPECT_FALSE(elsewhere);
    checker.detach();
    std::thread([&] { elsewhere = checker.called_on_valid_thread(); }).join();
    EXPECT_TRUE(elsewhere);
    EXPECT_FALSE(checker.called_on_valid_thread());
}

TEST(Runtime, a_runtime_its_caller_drives_runs_tasks_only_when_turned_and_says_when_nothing_is_left)
{
    Runtime runtime(RuntimeOptions { .blocking_threads = 1, .network_threads = 1, .driver = Driver::Caller });
    auto sequence = runtime.make_sequence();
    std::vector<std::string> ran;
    sequence.post([&] { ran.push_back(Sequence::current() == sequence ? "task" : "task elsewhere"); });
    // The pool's work is in flight until its completion is queued: turn() waits for it.
    runtime.run_blocking([] { return 1; }, sequence, [&](int) { ran.push_back("completion"); });
    EXPECT_TRUE(ran.empty());
    while (runtime.turn()) { }
    EXPECT_EQ(ran, (std::vector<std::string> { "task", "completion" }));
    EXPECT_FALSE(Sequence::current()) << "outside every task";
    sequence.post([&] { ran.push_back("again"); });
    EXPECT_TRUE(runtime.turn()) << "a loop that ran out of work runs what came since";
    EXPECT_EQ(ran.back(), "again");
}
