#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::agent_host {

// Binds the agent hosting commands: the in-process host, the local agent server, the
// folder pre-flights, the project instruction file and the profile data commands.
void bind_agent_host_commands(shell::CommandSet&);

} // namespace zephrin::agent_host
