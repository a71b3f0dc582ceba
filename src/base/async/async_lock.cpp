/*
 * Passes the lock from holder to holder through the guard's deleter: acquire() takes a free lock
 * or queues, and release() picks the next waiter or marks the lock free. The mutex covers only
 * that bookkeeping and is let go before hand_to() posts.
 */
#include "base/async/async_lock.h"

namespace zephrin {

struct AsyncLock::State : std::enable_shared_from_this<AsyncLock::State> {
    explicit State(Sequence sequence)
        : sequence(std::move(sequence))
    {
    }

    Sequence sequence;
    std::mutex mutex;
    bool held { false };
    std::deque<std::function<void(Guard)>> waiters;

    Guard make_guard()
    {
        auto self = shared_from_this();
        // The pointer is a non-null dummy, never dereferenced; the captured `self` keeps the state
        // alive until the last guard goes.
        return Guard(reinterpret_cast<void*>(1), [self](void*) { self->release(); });
    }

    void hand_to(std::function<void(Guard)> continuation)
    {
        // Made before the post, so a task destroyed unrun still releases the lock.
        auto guard = make_guard();
        sequence.post([continuation = std::move(continuation), guard]() mutable {
            auto held = std::move(guard);
            continuation(std::move(held));
        });
    }

    void release()
    {
        std::function<void(Guard)> next;
        {
            std::scoped_lock lock(mutex);
            if (waiters.empty()) {
                held = false;
                return;
            }
            // `held` stays true through the hand-over, so an acquire() arriving meanwhile queues
            // instead of overtaking this waiter.
            next = std::move(waiters.front());
            waiters.pop_front();
        }
        hand_to(std::move(next));
    }
};

AsyncLock::AsyncLock(Sequence sequence)
    : m_state(std::make_shared<State>(std::move(sequence)))
{
}

void AsyncLock::acquire(std::function<void(Guard)> continuation)
{
    {
        std::scoped_lock lock(m_state->mutex);
        if (m_state->held) {
            m_state->waiters.push_back(std::move(continuation));
            return;
        }
        m_state->held = true;
    }
    m_state->hand_to(std::move(continuation));
}

} // namespace zephrin
