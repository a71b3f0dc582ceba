#include "core/bluetooth/ble_queue.h"

#include "base/async/shutdown_hook.h"
#include "core/bluetooth/ble_manager.h"

namespace zephrin::bluetooth {

namespace {
    shell::CommandResult thrown_text(std::exception_ptr failure)
    {
        // A command that throws answers with the text, as a command body does.
        try {
            std::rethrow_exception(failure);
        } catch (std::exception const& exception) {
            return make_error(exception.what());
        } catch (...) {
            return make_error("unknown exception");
        }
    }
}

BleQueue::BleQueue(Runtime& runtime, BleManager& manager)
    : m_sequence(runtime.make_sequence())
    , m_manager(manager)
    , m_lock(m_sequence)
    , m_stop_hook(on_shutdown(runtime, [&manager] { manager.wake_waits(); }))
{
}

BleQueue::~BleQueue() = default;

void BleQueue::run(Command command, std::function<void(shell::CommandResult)> answer)
{
    m_lock.acquire([&manager = m_manager, answer = std::move(answer),
                       command = std::make_shared<Command>(std::move(command))](AsyncLock::Guard guard) {
        // The command stays alive until its task ends: a coroutine lambda's captures
        // live in it. The guard goes with the answer, so the next command starts after.
        auto answered = [answer, command, guard](shell::CommandResult result) { answer(std::move(result)); };
        std::optional<Task<shell::CommandResult>> task;
        try {
            task.emplace((*command)(manager));
        } catch (...) {
            return answered(thrown_text(std::current_exception()));
        }
        std::move(*task).start(answered, [answered](std::exception_ptr failure) { answered(thrown_text(failure)); });
    });
}

void BleQueue::run(shell::Responder responder, Command command)
{
    run(std::move(command),
        [responder = std::make_shared<shell::Responder>(std::move(responder))](
            shell::CommandResult result) { shell::settle(std::move(*responder), std::move(result)); });
}

} // namespace zephrin::bluetooth
