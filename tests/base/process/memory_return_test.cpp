#include "base/async/runtime.h"
#include "base/process/memory_return.h"

#include "support/memory_probe.h"
#include "support/process_threads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::test_support;

namespace {

constexpr size_t LEFT = 48 * 1024 * 1024;
// Most of what was left must go; the rest of the process may allocate meanwhile.
constexpr uint64_t RETURNED_AT_LEAST = 32 * 1024 * 1024;

// Returns once everything queued on the runtime's one blocking thread has run.
void settle_blocking_pool(Runtime& runtime)
{
    runtime.spawn_blocking([] {}).wait();
}

// Freed memory held in another thread's arena stays resident until a return; the
// return runs when the last copy of the handle goes, not before.
TEST(MemoryReturn, the_last_handle_hands_the_freed_pages_of_other_threads_back)
{
    if (!test_support::FREED_MEMORY_RETURN_IS_VISIBLE)
        GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory";
    Runtime runtime({ .workers = 1, .blocking_threads = 1, .network_threads = 1 });
    auto pinned = leave_freed_pages_in_a_thread_arena(LEFT);
    uint64_t left = resident_anonymous_bytes();

    auto handle = return_free_memory_on_release(runtime);
    auto copy = handle;
    handle.reset();
    settle_blocking_pool(runtime);
    EXPECT_GT(resident_anonymous_bytes() + RETURNED_AT_LEAST, left) << "a copy still held asked for nothing";

    copy.reset();
    settle_blocking_pool(runtime);
    EXPECT_LT(resident_anonymous_bytes() + RETURNED_AT_LEAST, left);
}

// A request that a stopped runtime drops unrun must not hold back the requests of a
// runtime that runs: requests made while one waits join it.
TEST(MemoryReturn, a_request_dropped_by_a_stopped_runtime_holds_back_no_later_one)
{
    if (!test_support::FREED_MEMORY_RETURN_IS_VISIBLE)
        GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory";
    Runtime stopped({ .workers = 1, .blocking_threads = 1, .network_threads = 1 });
    stopped.shutdown();
    return_free_memory(stopped);

    Runtime runtime({ .workers = 1, .blocking_threads = 1, .network_threads = 1 });
    auto pinned = leave_freed_pages_in_a_thread_arena(LEFT);
    uint64_t left = resident_anonymous_bytes();
    return_free_memory(runtime);
    settle_blocking_pool(runtime);
    EXPECT_LT(resident_anonymous_bytes() + RETURNED_AT_LEAST, left);
}

// What a trim cannot give back yet sits in the caches of the threads that freed it,
// which glibc empties only as a thread ends: after a return the workers and pool threads
// that ran work give way a second after they fall idle, not after their keep-alive.
TEST(MemoryReturn, a_return_has_the_threads_that_ran_work_give_way_soon_after_they_fall_idle)
{
    Runtime runtime(
        { .workers = 2, .blocking_threads = 1, .network_threads = 1, .pool_keep_alive = std::chrono::minutes(10) });
    // Both workers run a task at once, and so does the blocking pool's thread.
    std::latch both(2);
    std::set<std::string> ran;
    std::mutex ran_lock;
    auto note = [&] {
        std::lock_guard lock(ran_lock);
        ran.insert(std::to_string(gettid()));
    };
    for (int i = 0; i < 2; ++i)
        runtime.spawn([&] {
            note();
            both.arrive_and_wait();
        });
    both.wait();
    runtime.spawn_blocking(note).wait();
    ASSERT_EQ(runtime.pool_thread_count(Pool::Blocking), 1u);

    return_free_memory(runtime);
    // A bound on a hang, not on speed.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto any_left = [&] {
        std::lock_guard lock(ran_lock);
        auto const now = threads_of_this_process();
        return std::ranges::any_of(ran, [&](std::string const& thread) { return now.contains(thread); });
    };
    while (
        (any_left() || runtime.pool_thread_count(Pool::Blocking) != 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(any_left()) << "a thread that ran work still waits out its keep-alive";
    EXPECT_EQ(runtime.pool_thread_count(Pool::Blocking), 0u);
    // The fresh workers serve as the first ones did.
    std::promise<void> served;
    runtime.spawn([&] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

} // namespace
