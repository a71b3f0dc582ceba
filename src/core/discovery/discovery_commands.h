#pragma once

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::discovery {

// Binds `lan_discover_boxes` and `probe_box_health`. Both wait on the network for a
// bounded time, so they run on the blocking pool.
void bind_discovery_commands(bridge::Dispatcher&);

} // namespace zephrin::discovery
