#pragma once

#include <memory>

namespace zephrin::agent {

class AgentHub;
class HubSession;

// Context usage report, on the session's sequence once the agent is free.
void usage_report_start(std::shared_ptr<AgentHub> const&, std::shared_ptr<HubSession> const&);
} // namespace zephrin::agent
