#include "core/bluetooth/ble_queue.h"

#include "base/shutdown_hook.h"
#include "core/bluetooth/ble_manager.h"

namespace zephrin::bluetooth {

BleQueue::BleQueue(Runtime& runtime, BleManager& manager)
    : m_runtime(runtime)
    , m_manager(manager)
    , m_lock(runtime.make_sequence())
    , m_replies(runtime.make_sequence())
    , m_stop_hook(on_shutdown(runtime, [&manager] { manager.wake_waits(); }))
{
}

void BleQueue::run(shell::Responder responder, Work work)
{
    m_lock.acquire([&runtime = m_runtime, &manager = m_manager, replies = m_replies,
                       responder = std::make_shared<shell::Responder>(std::move(responder)),
                       work = std::move(work)](AsyncLock::Guard guard) mutable {
        runtime.run_blocking([&manager, work = std::move(work)] { return work(manager); }, replies,
            // The guard goes with this completion, after the answer.
            [responder, guard = std::move(guard)](
                shell::CommandResult result) { shell::settle(std::move(*responder), std::move(result)); });
    });
}

} // namespace zephrin::bluetooth
