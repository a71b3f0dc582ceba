#pragma once

#include "agent/hub/agent.h"
#include "records/agent_event.h"

#include <chrono>
#include <memory>
#include <string>

namespace zephrin::agent {

class AgentHub;
class HubSession;

// The consent requests of a session's turns: each is announced to every client and
// settled by the first answer, by PERMISSION_TIMEOUT (a denial), or when the session
// goes.
PermissionRequester make_permission_requester(std::weak_ptr<AgentHub>, std::weak_ptr<HubSession>);
void resolve_permission(AgentHub&, HubSession&, std::string const& id, records::PermissionDecision);
void session_cancel_pending_permissions(AgentHub&, HubSession&, records::PermissionDecision);
inline constexpr std::chrono::seconds PERMISSION_TIMEOUT { 600 };
} // namespace zephrin::agent
