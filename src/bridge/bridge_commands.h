#pragma once

namespace zephrin::shell {
class App;
}

namespace zephrin::bridge {

class Dispatcher;

// Binds the commands that the bridge answers itself.
void bind_bridge_commands(Dispatcher&);

// The harness control "command_table": without arguments, the table as
// Dispatcher::describe() gives it; with {"command": N}, {"known": bool}, the answer the
// dispatcher's own lookup gives for that name.
void add_command_table_control(shell::App&, Dispatcher const&);

} // namespace zephrin::bridge
