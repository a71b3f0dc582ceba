#pragma once

#include "base/async/task.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zephrin {

// A value given once by whoever comes to have it, awaited by one step: the answer to a
// question put outside the step (a page's reply to a consent question). The giving side
// is a callable that any thread may call, once or more; only the first value counts.
// When every copy of it has gone without giving, the awaiting step ends where it waits,
// as on a dropped completion (base/async/task.h), rather than waiting for ever.
template<typename T> class OneShot {
    struct State {
        std::mutex mutex;
        bool given = false;
        // Every giver went without giving.
        bool abandoned = false;
        std::optional<T> value;
        std::function<void(T)> waiting;
    };

    // Shared by the copies of the giving side: the last to go lets a step that still
    // waits go with it.
    struct Givers {
        std::shared_ptr<State> state;
        ~Givers()
        {
            std::function<void(T)> dropped;
            {
                std::scoped_lock lock(state->mutex);
                state->abandoned = true;
                dropped = std::move(state->waiting);
            }
        }
    };

public:
    class Giver {
    public:
        void operator()(T value) const
        {
            std::function<void(T)> waiting;
            {
                std::scoped_lock lock(m_givers->state->mutex);
                if (std::exchange(m_givers->state->given, true))
                    return;
                if (!m_givers->state->waiting) {
                    m_givers->state->value = std::move(value);
                    return;
                }
                waiting = std::move(m_givers->state->waiting);
            }
            waiting(std::move(value));
        }

    private:
        friend class OneShot;
        explicit Giver(std::shared_ptr<Givers> givers)
            : m_givers(std::move(givers))
        {
        }
        std::shared_ptr<Givers> m_givers;
    };

    OneShot() = default;
    OneShot(OneShot const&) = delete;
    OneShot& operator=(OneShot const&) = delete;

    // The giving side, to hand to whoever will answer; each call gives a copy of one side.
    Giver giver()
    {
        if (!m_givers) {
            m_givers = std::make_shared<Givers>();
            m_givers->state = m_state;
        }
        auto givers = m_givers;
        return Giver(std::move(givers));
    }

    // `co_await`ed in a task, once: the value, at once when it was given already, else as
    // a task of the step's sequence once it is. Call it after the last giver() call; a
    // step that never asked for a giver is ended at once.
    auto given()
    {
        m_givers.reset();
        return completion_of<T>([state = m_state](std::function<void(T)> done) {
            std::unique_lock lock(state->mutex);
            if (state->value) {
                auto value = std::move(*state->value);
                state->value.reset();
                lock.unlock();
                return done(std::move(value));
            }
            // A wait no giver can end is let go, and `done` with it.
            if (!state->given && !state->abandoned)
                state->waiting = std::move(done);
        });
    }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::shared_ptr<Givers> m_givers;
};

} // namespace zephrin
