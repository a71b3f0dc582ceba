#pragma once

#include "base/async/async_lock.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "shell/invoke.h"
#include "shell/serve.h"

#include <functional>
#include <memory>

namespace zephrin::bluetooth {

class BleManager;

// The program's queue of Bluetooth commands over one manager. A command waits for the
// ones before it on an async lock, holding no thread, however many are queued; its turn
// runs its task on the queue's sequence, where the manager's waits on the radio resume
// it, so it holds no thread while it waits either. It answers through the call's
// answer, and the lock passes on once the answer is given. When the runtime shuts
// down, the manager's waits end at once, so the command in progress runs to its answer
// without waiting for the radio. Any thread; the runtime and the manager outlive the
// queue, and the queue is the manager's only caller.
class BleQueue {
public:
    using Command = std::function<Task<shell::CommandResult>(BleManager&)>;

    BleQueue(Runtime&, BleManager&);
    ~BleQueue();

    // Runs the command in its turn; `answer` gets its result, after which the next starts.
    void run(Command, std::function<void(shell::CommandResult)> answer);
    // The same, answering a call's responder.
    void run(shell::Responder, Command);
    // The sequence the commands run and resume on; a test posts behind their wakes.
    Sequence const& sequence() const { return m_sequence; }

private:
    Sequence m_sequence;
    BleManager& m_manager;
    AsyncLock m_lock;
    std::shared_ptr<void> m_stop_hook;
};

} // namespace zephrin::bluetooth
