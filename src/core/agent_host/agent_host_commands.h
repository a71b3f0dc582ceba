#pragma once

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::agent_host {

// Binds agent_connect, agent_send, agent_set_auth and agent_host_stop.
void bind_agent_host_commands(bridge::Dispatcher&);

} // namespace zephrin::agent_host
