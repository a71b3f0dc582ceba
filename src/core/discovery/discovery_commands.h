#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::discovery {

// Binds `lan_discover_boxes` and `probe_box_health`. Both wait on the network for a
// bounded time on the runtime and answer from their completions, holding no thread.
void bind_discovery_commands(shell::CommandSet&);

} // namespace zephrin::discovery
