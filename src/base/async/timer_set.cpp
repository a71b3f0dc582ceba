#include "base/async/timer_set.h"

#include <map>
#include <mutex>
#include <vector>

namespace zephrin {

struct TimerSet::State {
    explicit State(Clock& clock)
        : clock(clock)
    {
    }

    Clock& clock;
    mutable std::mutex mutex;
    bool stopped = false;
    uint64_t next_id = 0;
    std::map<uint64_t, std::unique_ptr<Timer>> timers;
};

TimerSet::TimerSet(Clock& clock)
    : m_state(std::make_shared<State>(clock))
{
}

TimerSet::~TimerSet()
{
    std::map<uint64_t, std::unique_ptr<Timer>> timers;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
        timers.swap(m_state->timers);
    }
    // Outside the lock: a cancel waits for a task in progress, which takes the lock to
    // forget its own timer.
    timers.clear();
}

void TimerSet::after(Clock::Duration delay, std::function<void()> task, std::optional<Sequence> on)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopped)
        return;
    uint64_t id = m_state->next_id++;
    m_state->timers[id] = m_state->clock.start_timer(
        delay,
        [weak = std::weak_ptr<State>(m_state), id, task = std::move(task)] {
            if (auto state = weak.lock()) {
                std::unique_ptr<Timer> own;
                {
                    std::lock_guard lock(state->mutex);
                    if (auto found = state->timers.find(id); found != state->timers.end()) {
                        own = std::move(found->second);
                        state->timers.erase(found);
                    }
                }
                // `own` is this very timer: dropping it from within its task is a no-op.
            }
            task();
        },
        std::move(on));
}

size_t TimerSet::pending() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->timers.size();
}

} // namespace zephrin
