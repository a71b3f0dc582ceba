#pragma once

#include "base/async_lock.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "shell/invoke.h"
#include "shell/serve.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zephrin::bluetooth {

class BleManager;

// The program's queue of Bluetooth commands over one manager. A command waits for the
// ones before it on an async lock, holding no thread, however many are queued; its turn
// runs its work on the blocking pool and answers through the call's responder, and the
// lock passes on once the answer is given. A command in steps (the scan) waits between
// its steps on a timer of the manager's clock, holding no thread and keeping the lock;
// within a step the client's waits still block, one command at a time. When the
// runtime shuts down, the manager's waits are ended so that a step in progress cannot
// hold up the join, and a command waiting between steps is dropped with its timer.
// Any thread; the runtime and the manager outlive the queue.
class BleQueue {
public:
    using Work = std::function<shell::CommandResult(BleManager&)>;

    // One step of a command: its answer, or how long to wait and the step after that.
    struct Step;
    using StepWork = std::function<Step(BleManager&)>;
    struct Step {
        std::optional<shell::CommandResult> answer;
        Clock::Duration wait {};
        StepWork next;
    };

    BleQueue(Runtime&, BleManager&);
    ~BleQueue();

    void run(shell::Responder, Work);
    void run_in_steps(shell::Responder, StepWork);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    AsyncLock m_lock;
    std::shared_ptr<void> m_stop_hook;
};

// `ble_scan` in steps: each phase of the scan is waited out between two steps.
BleQueue::StepWork scan_in_steps(uint64_t duration_ms);

} // namespace zephrin::bluetooth
