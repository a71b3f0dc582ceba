/*
 * Wraps a broadcast in one task for the session's sequence; the task shares ownership of hub and
 * session, so both live until it has run.
 */
#include "agent/hub/hub_clients.h"

#include "agent/hub/agent_hub.h"

#include "base/async/thread_checker.h"

// A session's broadcasts, in order with its other work.
namespace zephrin::agent {

using records::ServerMessage;
namespace server = records::server;

void post_broadcast(AgentHub& hub, HubSession& session, ServerMessage message, bool then_state)
{
    session.sequence.post(
        [hub = hub.shared_from_this(), session = session.shared_from_this(), message = std::move(message), then_state] {
            ASSERT_ON_SEQUENCE(session->sequence);
            hub->broadcast(message);
            // The summary is taken when the task runs, not when it is posted.
            if (then_state)
                hub->broadcast(server::SessionState { session->summary() });
        });
}

} // namespace zephrin::agent
