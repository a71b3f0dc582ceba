#pragma once

namespace zephrin::shell {
class App;
class CommandSet;
}

namespace zephrin::bridge {

// Binds the commands that the bridge answers itself.
void bind_bridge_commands(shell::CommandSet&);

// The harness control "command_table": without arguments, the table as
// CommandSet::describe() gives it; with {"command": N}, {"known": bool}, the answer the
// dispatcher's own lookup gives for that name.
void add_command_table_control(shell::App&, shell::CommandSet const&);

} // namespace zephrin::bridge
