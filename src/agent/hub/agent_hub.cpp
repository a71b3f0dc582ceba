#include "agent/hub/agent_hub.h"

#include "agent/provider/agent_http_client.h"
#include "agent/sessions/session_store.h"
#include "agent/text/text.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/memory_return.h"
#include "base/thread_checker.h"

#include <algorithm>
#include <filesystem>

namespace zephrin::agent {

using records::PermissionDecision;
using records::ServerMessage;
namespace server = records::server;

AgentHub::AgentHub(Runtime& runtime_, Clock& clock_, HubConfig config_)
    : memory_return(return_free_memory_on_release(runtime_))
    , http_client_hold(agent_http_client_hold())
    , config(std::move(config_))
    , runtime(runtime_)
    , clock(clock_)
    , sequence(runtime_.make_sequence())
    , settings(config.settings)
{
}

std::shared_ptr<AgentHub> hub_new(Runtime& runtime, Clock& clock, HubConfig config)
{
    return std::make_shared<AgentHub>(runtime, clock, std::move(config));
}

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

void hub_set_api_key(AgentHub& hub, std::string_view key)
{
    auto trimmed = std::string(trim(key));
    if (trimmed.empty())
        return;
    std::vector<std::shared_ptr<HubSession>> sessions;
    {
        std::scoped_lock lock(hub.mutex);
        hub.settings.api_key = trimmed;
        for (auto const& [_, session] : hub.sessions)
            sessions.push_back(session);
    }
    for (auto const& session : sessions)
        session->set_api_key(trimmed);
}

std::shared_ptr<HubSession> hub_find_session(AgentHub& hub, std::string const& id)
{
    std::scoped_lock lock(hub.mutex);
    auto found = hub.sessions.find(id);
    return found == hub.sessions.end() ? nullptr : found->second;
}

ProviderSettings session_provider_settings(
    AgentHub const& hub, ProviderSettings settings, std::string const& session_id)
{
    settings.session_id = session_id;
    settings.client_id = hub.config.client_id;
    settings.exact_token_counts = true;
    return settings;
}

std::shared_ptr<HubSession> hub_open_session(std::shared_ptr<AgentHub> const& hub, std::string const& folder,
    std::optional<records::SessionMeta> saved, std::optional<std::string> requested_id)
{
    ProviderSettings settings;
    {
        std::scoped_lock lock(hub->mutex);
        settings = hub->settings;
    }
    bool is_new = !saved.has_value();
    records::SessionMeta meta;
    if (saved) {
        meta = std::move(*saved);
    } else {
        auto now = js_now_iso();
        meta.id = requested_id ? *requested_id : records::new_session_id();
        meta.cwd = folder;
        meta.created_at = now;
        meta.updated_at = now;
    }
    meta.model = settings.model;

    auto provider_settings = session_provider_settings(*hub, settings, meta.id);
    auto session = std::make_shared<HubSession>(
        std::move(meta), std::move(settings), hub->runtime.make_sequence(), hub->clock.now());
    session->memory_return = return_free_memory_on_release(hub->runtime);
    auto created = hub->config.agent_factory->create(
        std::move(provider_settings), session->id, folder, make_permission_requester(hub, session), false);
    session->agent = std::move(created.agent);
    session->start_turn = std::move(created.start_turn);
    session->box_assistant_set_token = std::move(created.box_assistant_set_token);
    if (is_new && hub->config.default_permission_mode != records::PermissionMode::Ask)
        session->agent->set_permission_mode(hub->config.default_permission_mode);

    std::scoped_lock lock(hub->mutex);
    auto [it, inserted] = hub->sessions.try_emplace(session->id, session);
    return it->second;
}

void hub_forget_session(AgentHub& hub, std::shared_ptr<HubSession> const& session)
{
    session_cancel_pending_permissions(hub, *session, PermissionDecision::Deny);
    session->cancel_usage_report();
    {
        std::scoped_lock lock(hub.mutex);
        auto found = hub.sessions.find(session->id);
        if (found != hub.sessions.end() && found->second == session)
            hub.sessions.erase(found);
    }
    post_broadcast(hub, *session, server::SessionClosed { session->id });
}

void hub_evict_idle_sessions(AgentHub& hub)
{
    static constexpr size_t KEEP_IDLE = 12;
    std::vector<std::pair<Clock::TimePoint, std::shared_ptr<HubSession>>> idle;
    {
        std::scoped_lock lock(hub.mutex);
        for (auto const& [_, session] : hub.sessions) {
            if (auto since = session->idle_since())
                idle.emplace_back(*since, session);
        }
    }
    std::ranges::stable_sort(idle, [](auto const& a, auto const& b) { return a.first > b.first; });
    for (size_t i = KEEP_IDLE; i < idle.size(); ++i)
        hub_forget_session(hub, idle[i].second);
}

ErrorOr<void> builtin_folder_check(std::string const& folder)
{
    std::error_code error;
    if (folder.empty() || folder.find('\0') != std::string::npos || !std::filesystem::is_directory(folder, error))
        return make_error("folder not found: " + folder, ErrorKind::NotFound);
    return {};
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

void hub_run(Task<void> task, Done done)
{
    std::move(task).start(
        [done] {
            if (done)
                done();
        },
        [done](std::exception_ptr failure) {
            log::warn("agent", "a step of the hub failed: {}", thrown_error(failure).message);
            if (done)
                done();
        });
}

// --- Context usage report ---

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
        auto usage
            = co_await completion_of<records::ContextUsage>([&](std::function<void(records::ContextUsage)> done) {
                  session->agent->context_usage(
                      report.cancel.get_token(), hub->runtime, session->sequence, std::move(done));
              });
        guard.reset();
        if (session->usage_report_current(report.generation))
            hub_broadcast(*hub, server::Event { session->id, records::AgentEvent(std::move(usage)) });
    }

}

void usage_report_start(std::shared_ptr<AgentHub> const& hub, std::shared_ptr<HubSession> const& session)
{
    auto report = session->begin_usage_report();
    session->sequence.post([hub, session, report] { hub_run(report_usage(hub, session, report)); });
}

// --- Permission requests ---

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
