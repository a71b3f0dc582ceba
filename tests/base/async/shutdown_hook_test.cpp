#include "base/async/runtime.h"
#include "base/async/shutdown_hook.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace zephrin;
using namespace std::chrono_literals;

namespace {

// Work that waits on a signal of its own ends only when a hook wakes it: the join of
// its pool thread would otherwise wait for ever.
TEST(ShutdownHook, a_hook_wakes_blocking_work_before_the_pools_are_joined)
{
    Runtime runtime({ .workers = 1, .blocking_threads = 1, .network_threads = 1 });
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool woken = false;
    runtime.spawn_blocking([&] {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return woken; });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return waiting; }));
    }
    int dropped_runs = 0;
    auto dropped = on_shutdown(runtime, [&] { ++dropped_runs; });
    auto hook = on_shutdown(runtime, [&] {
        std::lock_guard lock(mutex);
        woken = true;
        changed.notify_all();
    });
    dropped.reset();
    runtime.shutdown();
    EXPECT_TRUE(woken);
    EXPECT_EQ(dropped_runs, 0);

    // Once the runtime has stopped, a new hook runs at once.
    bool late = false;
    auto after = on_shutdown(runtime, [&] { late = true; });
    EXPECT_TRUE(late);
}

} // namespace
