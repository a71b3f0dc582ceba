#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::cli_install {

// Binds install_cli, install_tavo, cli_install_status, tavo_install_status,
// uninstall_cli, uninstall_tavo, get_cli_settings and set_cli_settings. The bodies do
// their short file work in the command's task; the user's search path is the login
// profile's line.
void bind_cli_install_commands(shell::CommandSet&);

} // namespace zephrin::cli_install
