#pragma once

#include "core/bluetooth/ble_client.h"

// The Bluetooth LE client over BlueZ's D-Bus interface on the system bus (the bus that
// DBUS_SYSTEM_BUS_ADDRESS names, when set). Calls are asynchronous on one connection
// whose own thread runs its event loop; notifications arrive as the value changes of
// the characteristics' objects. Opening the connection talks to the bus daemon before
// it returns, so the factory opens it as a job of the runtime's blocking pool and
// completes later; the waiting command holds no thread meanwhile.
namespace zephrin {
class Runtime;
}

namespace zephrin::bluetooth {

ClientFactory bluez_client_factory(Runtime&);

} // namespace zephrin::bluetooth
