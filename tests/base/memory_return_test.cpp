#include "base/memory_return.h"
#include "base/runtime.h"

#include "support/memory_probe.h"

#include <gtest/gtest.h>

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

} // namespace
