#pragma once

#include "base/async/clock.h"

#include <functional>
#include <memory>
#include <optional>

namespace zephrin {

// Runs a task every `period` of a clock, each time one period after the previous run
// ended (the first one period after the start), on `on` or on a worker, until the
// handle goes. Destroying it waits for a run in progress on another thread, as a
// Timer's cancel does, so the task may touch its owner; from within the task itself
// it only stops the runs to come. A periodic job of a feature (a pointer tracker, a
// poll of a device) is one of these, owned by the feature, never a thread of its own.
class RepeatingTimer {
public:
    RepeatingTimer(
        Clock&, Clock::Duration period, std::function<void()> task, std::optional<Sequence> on = std::nullopt);
    ~RepeatingTimer();
    RepeatingTimer(RepeatingTimer const&) = delete;
    RepeatingTimer& operator=(RepeatingTimer const&) = delete;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace zephrin
