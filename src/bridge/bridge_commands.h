#pragma once

namespace zephrin::bridge {

class Dispatcher;

// Binds the commands that the bridge answers itself.
void bind_bridge_commands(Dispatcher&);

} // namespace zephrin::bridge
