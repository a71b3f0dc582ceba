#pragma once

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::bluetooth {

// Binds the seventeen Bluetooth commands to the one process-wide BleManager over
// BlueZ. Each waits on the radio for bounded times, so each runs on the blocking pool.
void bind_ble_commands(bridge::Dispatcher&);

} // namespace zephrin::bluetooth
