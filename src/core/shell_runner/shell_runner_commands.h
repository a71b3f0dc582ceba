#pragma once

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::shell_runner {

// Binds execute_shell_command and check_command_execution_permission; both run on the
// blocking pool.
void bind_shell_runner_commands(bridge::Dispatcher&);

} // namespace zephrin::shell_runner
