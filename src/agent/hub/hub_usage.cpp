#include "agent/hub/hub_usage.h"

#include "agent/hub/agent_hub.h"

#include "base/async/thread_checker.h"

// The context usage a session reports to its clients once its agent is free.
namespace zephrin::agent {

namespace server = records::server;

namespace {

    // The usage figure once the agent is free, on the session's sequence; the agent stays
    // locked until the count answers. A report no longer current says nothing.
    Task<void> report_usage(
        std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session, HubSession::UsageReport report)
    {
        ASSERT_ON_SEQUENCE(session->sequence);
        if (!session->usage_report_current(report.generation))
            co_return;
        auto guard = co_await session->agent_lock.acquired();
        if (!session->usage_report_current(report.generation))
            co_return;
        auto usage = co_await session->agent->context_usage(report.cancel.get_token(), hub->runtime);
        guard.reset();
        if (session->usage_report_current(report.generation))
            hub->broadcast(server::Event { session->id, records::AgentEvent(std::move(usage)) });
    }

}

void usage_report_start(std::shared_ptr<AgentHub> const& hub, std::shared_ptr<HubSession> const& session)
{
    auto report = session->begin_usage_report();
    session->sequence.post([hub, session, report] { hub_run(report_usage(hub, session, report)); });
}

} // namespace zephrin::agent
