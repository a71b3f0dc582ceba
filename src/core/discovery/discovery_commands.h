#pragma once

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::discovery {

// Binds `lan_discover_boxes` and `probe_box_health`. Both wait on the network for a
// bounded time on the runtime and answer from their completions, holding no thread.
void bind_discovery_commands(bridge::Dispatcher&);

} // namespace zephrin::discovery
