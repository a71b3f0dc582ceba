#include "agent/hub/hub_clients.h"

#include "agent/hub/agent_hub.h"

#include "base/async/thread_checker.h"

#include <algorithm>

// The hub's clients: who hears its messages, and how a message reaches them all.
namespace zephrin::agent {

using records::ServerMessage;
namespace server = records::server;

uint64_t hub_subscribe(std::shared_ptr<AgentHub> const& hub, std::shared_ptr<records::ServerMessageSink> sink)
{
    auto id = hub->next_client_id.fetch_add(1);
    server::Ready ready;
    {
        std::scoped_lock lock(hub->mutex);
        hub->subscribers.push_back({ id, sink });
        ready.model = hub->settings.model;
        ready.cwd = hub->config.cwd;
        for (auto const& [_, session] : hub->sessions)
            ready.sessions.push_back(session->summary());
    }
    // A failed greeting is left for the next broadcast to notice.
    (void)sink->send(ServerMessage(std::move(ready)));
    return id;
}

void hub_unsubscribe(AgentHub& hub, uint64_t client_id)
{
    std::scoped_lock lock(hub.mutex);
    std::erase_if(hub.subscribers, [&](auto const& subscriber) { return subscriber.client_id == client_id; });
}

void hub_broadcast(AgentHub& hub, ServerMessage const& message)
{
    std::vector<AgentHub::Subscriber> subscribers;
    {
        std::scoped_lock lock(hub.mutex);
        subscribers = hub.subscribers;
    }
    std::vector<uint64_t> failed;
    for (auto const& subscriber : subscribers) {
        if (!subscriber.sink->send(message))
            failed.push_back(subscriber.client_id);
    }
    if (failed.empty())
        return;
    std::scoped_lock lock(hub.mutex);
    std::erase_if(hub.subscribers,
        [&](auto const& subscriber) { return std::ranges::find(failed, subscriber.client_id) != failed.end(); });
}

void post_broadcast(AgentHub& hub, HubSession& session, ServerMessage message, bool then_state)
{
    session.sequence.post(
        [hub = hub.shared_from_this(), session = session.shared_from_this(), message = std::move(message), then_state] {
            ASSERT_ON_SEQUENCE(session->sequence);
            hub_broadcast(*hub, message);
            if (then_state)
                hub_broadcast(*hub, server::SessionState { session->summary() });
        });
}

} // namespace zephrin::agent
