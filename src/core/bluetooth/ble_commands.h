#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::bluetooth {

// Binds the seventeen Bluetooth commands to the one process-wide BleManager over
// BlueZ. Each queues behind the ones before it without holding a thread and answers
// later; its turn waits on the radio for bounded times, suspended on the runtime.
void bind_ble_commands(shell::CommandSet&);

} // namespace zephrin::bluetooth
