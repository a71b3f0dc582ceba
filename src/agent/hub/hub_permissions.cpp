#include "agent/hub/hub_permissions.h"

#include "agent/hub/agent_hub.h"

// The consent requests a session's turns raise: announced to every client, settled by
// one of them or by the time limit, and denied when the session goes.
namespace zephrin::agent {

using records::PermissionDecision;
namespace server = records::server;

namespace {

    // The asker hears the decision as a task of the session's sequence, after the
    // session's earlier work, whichever thread settled it. A task the sequence drops
    // unrun drops the answer with it, which denies.
    PermissionAnswer on_sequence(Sequence const& sequence, PermissionAnswer answer)
    {
        return PermissionAnswer(
            [sequence, answer = std::make_shared<PermissionAnswer>(std::move(answer))](PermissionDecision decision) {
                sequence.post([answer, decision] { std::move(*answer).send(decision); });
            });
    }

}

PermissionRequester make_permission_requester(std::weak_ptr<AgentHub> weak_hub, std::weak_ptr<HubSession> weak_session)
{
    return [weak_hub, weak_session](PermissionAsk ask, PermissionAnswer answer) {
        auto hub = weak_hub.lock();
        auto session = weak_session.lock();
        if (!hub || !session)
            return;
        auto number = hub->next_permission_number.fetch_add(1) + 1;
        records::PermissionRequest request { "perm_" + std::to_string(number), std::move(ask.tool),
            std::move(ask.description), std::move(ask.impact), std::move(ask.session_scope),
            std::move(ask.persistent_scope) };
        auto timeout = hub->clock.start_timer(
            PERMISSION_TIMEOUT,
            [id = request.id, weak_hub, weak_session] {
                auto hub = weak_hub.lock();
                auto session = weak_session.lock();
                if (hub && session)
                    resolve_permission(*hub, *session, id, PermissionDecision::Deny);
            },
            session->sequence);
        session->add_pending({ request, std::move(timeout), on_sequence(session->sequence, std::move(answer)) });
        post_broadcast(*hub, *session, server::PermissionRequested { session->id, std::move(request) }, true);
    };
}

void resolve_permission(AgentHub& hub, HubSession& session, std::string const& id, PermissionDecision decision)
{
    auto entry = session.take_pending(id);
    if (!entry)
        return;
    entry->timeout.reset();
    // Both go through the session's sequence in this order, so clients see the request
    // closed before anything the turn does with the answer.
    post_broadcast(hub, session, server::PermissionClosed { session.id, id }, true);
    std::move(entry->answer).send(decision);
}

void session_cancel_pending_permissions(AgentHub& hub, HubSession& session, PermissionDecision decision)
{
    for (auto const& id : session.pending_ids())
        resolve_permission(hub, session, id, decision);
}

} // namespace zephrin::agent
