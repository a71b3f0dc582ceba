#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::shell_runner {

// Binds execute_shell_command and check_command_execution_permission. Their bodies start
// the shell on the blocking pool and answer from the run's completion.
void bind_shell_runner_commands(shell::CommandSet&);

} // namespace zephrin::shell_runner
