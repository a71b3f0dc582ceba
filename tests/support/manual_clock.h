#pragma once

// Test support for code timed by a Clock: the manual clock, and a way to wait for the
// tasks it posted to a sequence.

#include "base/async/clock.h"
#include "base/async/runtime.h"

#include <future>

namespace zephrin::test_support {

using zephrin::ManualClock;

// Returns once every task posted to the sequence before the call has run.
inline void settle(Sequence const& sequence)
{
    std::promise<void> done;
    auto future = done.get_future();
    sequence.post([&done] { done.set_value(); });
    future.wait();
}

// Advances the clock and waits for the tasks its timers posted to `sequence`.
inline void advance_and_settle(ManualClock& clock, Clock::Duration step, Sequence const& sequence)
{
    clock.advance(step);
    settle(sequence);
}

} // namespace zephrin::test_support
