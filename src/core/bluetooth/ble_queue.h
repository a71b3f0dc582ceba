#pragma once

#include "base/async_lock.h"
#include "base/runtime.h"
#include "shell/invoke.h"
#include "shell/serve.h"

#include <functional>
#include <memory>

namespace zephrin::bluetooth {

class BleManager;

// The program's queue of Bluetooth commands over one manager. A command waits for the
// ones before it on an async lock, holding no thread, however many are queued; its turn
// runs its work on the blocking pool (the client's waits still block there, one command
// at a time) and answers through the call's responder, and the lock passes on once
// the answer is given. When the runtime shuts down, the manager's waits are ended so
// that a command in progress cannot hold up the join. Any thread; the runtime and the
// manager outlive the queue's work.
class BleQueue {
public:
    using Work = std::function<shell::CommandResult(BleManager&)>;

    BleQueue(Runtime&, BleManager&);

    void run(shell::Responder, Work);

private:
    Runtime& m_runtime;
    BleManager& m_manager;
    AsyncLock m_lock;
    Sequence m_replies;
    std::shared_ptr<void> m_stop_hook;
};

} // namespace zephrin::bluetooth
