#pragma once

#include "base/async/runtime.h"
#include "base/async/task.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zephrin {

// A lock held across waits, without a thread blocking on it: acquire() queues the
// continuation, which runs on the lock's sequence once the lock is free, holding a
// guard. Dropping the last copy of the guard (on any thread) hands the lock to the next
// waiter, in the order they asked. The lock's state outlives the object while guards
// or waiters remain.
class AsyncLock {
public:
    using Guard = std::shared_ptr<void>;

    explicit AsyncLock(Sequence sequence);

    void acquire(std::function<void(Guard)> continuation);

    // `co_await`ed in a task: the guard, once the lock is the task's. A task that goes
    // while it waits gives the lock on when it comes.
    auto acquired()
    {
        return completion_of<Guard>([this](std::function<void(Guard)> done) { acquire(std::move(done)); });
    }

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace zephrin
