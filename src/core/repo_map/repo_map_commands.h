#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::repo_map {

// Binds build_repo_map and build_repo_graph. They wait for the tool, so they run on the
// blocking pool.
void bind_repo_map_commands(shell::CommandSet&);

} // namespace zephrin::repo_map
