#pragma once

#include "base/async/clock.h"

#include <functional>
#include <memory>
#include <optional>

namespace zephrin {

// One-shot timers owned by a feature object: each runs its task once after its delay,
// on `on` or on a worker, and is forgotten then; those still pending when the set goes
// are cancelled, and their tasks (with whatever they hold, such as a call's responder)
// are dropped. Destroying the set waits for a task running on another thread, as a
// Timer's cancel does. A delay that a command waits out (a window hidden before a
// capture) is one of these, so no handle has to be kept by a task of its own. Any
// thread.
class TimerSet {
public:
    explicit TimerSet(Clock&);
    ~TimerSet();
    TimerSet(TimerSet const&) = delete;
    TimerSet& operator=(TimerSet const&) = delete;

    void after(Clock::Duration, std::function<void()> task, std::optional<Sequence> on = std::nullopt);
    // Timers neither fired nor cancelled.
    size_t pending() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace zephrin
