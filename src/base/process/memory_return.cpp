#include "base/process/memory_return.h"

#include "base/async/runtime.h"

#include <atomic>
#include <malloc.h>

namespace zephrin {

namespace {

    // Set while a return waits on the pool; cleared as it begins, so memory freed during
    // a walk asks for one more.
    std::atomic<bool> s_return_waiting { false };

} // namespace

void return_free_memory_here()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's own allocator hands out every block, so glibc's heaps hold nothing
    // to give back and were never set up: glibc sets them up on the first allocation,
    // on the main thread, or racily on the first trim, and several threads trimming at
    // once then share its main heap uncounted, which fails an assertion as they end.
#else
    malloc_trim(0);
#endif
}

void return_free_memory(Runtime& runtime)
{
    // A handle may go while the runtime itself is being torn down, with the queued task
    // that held it: there is no pool to run on any more.
    if (runtime.stopped())
        return;
    // What the trim cannot return yet, pages pinned by blocks in the threads' caches, is
    // returned as those threads give way, a second after the work that follows the
    // release has ended, rather than after the whole keep-alive.
    renew_threads_once_idle();
    if (s_return_waiting.exchange(true))
        return;
    // Cleared when the task begins, or when a stopped pool drops it unrun: a request
    // that never runs must not hold back every later one.
    std::shared_ptr<void> waiting(nullptr, [](void*) { s_return_waiting = false; });
    runtime.run_blocking(
        [waiting = std::move(waiting)]() mutable {
            waiting.reset();
            return_free_memory_here();
        },
        runtime.make_sequence(), [] {});
}

std::shared_ptr<void> return_free_memory_on_release(Runtime& runtime)
{
    return std::shared_ptr<void>(nullptr, [&runtime](void*) { return_free_memory(runtime); });
}

} // namespace zephrin
