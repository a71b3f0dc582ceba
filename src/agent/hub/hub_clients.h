#pragma once

#include "records/server_message.h"

#include <cstdint>
#include <memory>

namespace zephrin::agent {

class AgentHub;
class HubSession;

// Broadcasts on the session's sequence, after the session's earlier messages, and with
// `then_state` a "session_state" right after. A session's consent traffic and its
// opening answer go this way, so a request is either in that answer or announced after
// it without a lock held across the sinks.
void post_broadcast(AgentHub&, HubSession&, records::ServerMessage, bool then_state = false);
} // namespace zephrin::agent
