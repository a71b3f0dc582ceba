#pragma once

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::repo_map {

// Binds build_repo_map and build_repo_graph. They wait for the tool, so they run on the
// blocking pool.
void bind_repo_map_commands(bridge::Dispatcher&);

} // namespace zephrin::repo_map
