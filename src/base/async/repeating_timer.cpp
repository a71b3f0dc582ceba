#include "base/async/repeating_timer.h"

#include <mutex>

namespace zephrin {

struct RepeatingTimer::State : std::enable_shared_from_this<RepeatingTimer::State> {
    State(Clock& clock, Clock::Duration period, std::function<void()> task, std::optional<Sequence> on)
        : clock(clock)
        , period(period)
        , task(std::move(task))
        , on(std::move(on))
    {
    }

    Clock& clock;
    Clock::Duration const period;
    std::function<void()> task;
    std::optional<Sequence> const on;

    std::mutex mutex;
    bool stopped = false;
    std::unique_ptr<Timer> next;

    void arm()
    {
        std::unique_ptr<Timer> finished;
        std::lock_guard lock(mutex);
        if (stopped)
            return;
        // The handle replaced is the timer whose task is running now (or none): its own
        // cancel would be a no-op, so dropping it is safe here.
        finished = std::move(next);
        next = clock.start_timer(
            period,
            [weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self)
                    return;
                self->task();
                self->arm();
            },
            on);
    }
};

RepeatingTimer::RepeatingTimer(
    Clock& clock, Clock::Duration period, std::function<void()> task, std::optional<Sequence> on)
    : m_state(std::make_shared<State>(clock, period, std::move(task), std::move(on)))
{
    m_state->arm();
}

RepeatingTimer::~RepeatingTimer()
{
    std::unique_ptr<Timer> next;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
        next = std::move(m_state->next);
    }
    // Outside the lock: the cancel waits for a run in progress, which takes the lock
    // to arm the next one and finds the timer stopped.
    next.reset();
}

} // namespace zephrin
