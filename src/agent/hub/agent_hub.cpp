/*
 * Holds a hub's settings, subscribers and open sessions behind one mutex, and builds the opening,
 * forgetting and evicting of sessions on top. Messages to sinks and key changes to sessions go out
 * after the mutex is released, so neither a slow sink nor a session holds up the other users of
 * that state. Opening builds a session completely before it enters the map; forgetting settles its
 * open questions, takes it out and then tells the clients. Eviction is repeated forgetting, over
 * the sessions idle the longest.
 */
#include "agent/hub/agent_hub.h"

#include "agent/hub/hub_permissions.h"
#include "agent/provider/agent_http_client.h"
#include "agent/sessions/session_store.h"
#include "agent/text/text.h"
#include "base/json/json_text.h"
#include "base/log.h"
#include "base/process/memory_return.h"

#include <algorithm>
#include <filesystem>

namespace zephrin::agent {

using records::PermissionDecision;
namespace server = records::server;

// `config` is declared before `m_settings`, so it is already filled when its settings are copied.
// The copy is needed because `config` is const while the API key can change.
AgentHub::AgentHub(Runtime& runtime_, Clock& clock_, HubConfig config_)
    : memory_return(return_free_memory_on_release(runtime_))
    , http_client_hold(agent_http_client_hold())
    , config(std::move(config_))
    , runtime(runtime_)
    , clock(clock_)
    , sequence(runtime_.make_sequence())
    , m_settings(config.settings)
{
}

ProviderSettings AgentHub::settings() const
{
    std::scoped_lock lock(m_mutex);
    return m_settings;
}

void AgentHub::set_api_key(std::string_view key)
{
    auto trimmed = std::string(trim(key));
    // A key of nothing but whitespace ends here, so a key once set can be replaced but not cleared
    // this way.
    if (trimmed.empty())
        return;
    std::vector<std::shared_ptr<HubSession>> open;
    {
        std::scoped_lock lock(m_mutex);
        m_settings.api_key = trimmed;
        for (auto const& [_, session] : m_sessions)
            open.push_back(session);
    }
    for (auto const& session : open)
        session->set_api_key(trimmed);
}

std::shared_ptr<HubSession> AgentHub::find_session(std::string const& id) const
{
    std::scoped_lock lock(m_mutex);
    auto found = m_sessions.find(id);
    return found == m_sessions.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<HubSession>> AgentHub::sessions() const
{
    std::vector<std::shared_ptr<HubSession>> open;
    std::scoped_lock lock(m_mutex);
    for (auto const& [_, session] : m_sessions)
        open.push_back(session);
    return open;
}

std::shared_ptr<HubSession> AgentHub::add_session(std::shared_ptr<HubSession> session)
{
    std::scoped_lock lock(m_mutex);
    // When the id is taken, `try_emplace` leaves `session` unmoved: the newcomer is released with
    // the parameter and the caller gets the earlier one.
    auto [it, inserted] = m_sessions.try_emplace(session->id, std::move(session));
    return it->second;
}

void AgentHub::remove_session(HubSession const& session)
{
    std::scoped_lock lock(m_mutex);
    auto found = m_sessions.find(session.id);
    // Comparing the pointer as well as the id keeps a late removal of an old session from dropping
    // another one opened since under the same id.
    if (found != m_sessions.end() && found->second.get() == &session)
        m_sessions.erase(found);
}

uint64_t AgentHub::subscribe(std::shared_ptr<records::ServerMessageSink> sink)
{
    auto id = m_next_client_id.fetch_add(1);
    server::Ready ready;
    {
        std::scoped_lock lock(m_mutex);
        m_subscribers.push_back({ id, sink });
        ready.model = m_settings.model;
        ready.cwd = config.cwd;
        // `summary()` runs under the hub's mutex, which is not recursive, so it must not call back
        // into a member that takes it.
        for (auto const& [_, session] : m_sessions)
            ready.sessions.push_back(session->summary());
    }
    // A failed greeting is left for the next broadcast to notice.
    (void)sink->send(records::ServerMessage(std::move(ready)));
    return id;
}

void AgentHub::unsubscribe(uint64_t client_id)
{
    std::scoped_lock lock(m_mutex);
    std::erase_if(m_subscribers, [&](auto const& subscriber) { return subscriber.client_id == client_id; });
}

void AgentHub::broadcast(records::ServerMessage const& message)
{
    // Works on a copy, so a sink unsubscribed during the loop may still get this message.
    auto listening = subscribers();
    std::vector<uint64_t> failed;
    for (auto const& subscriber : listening) {
        if (!subscriber.sink->send(message))
            failed.push_back(subscriber.client_id);
    }
    if (failed.empty())
        return;
    std::scoped_lock lock(m_mutex);
    // Matched by client id, not position, since the list may have changed while the sinks were
    // called.
    std::erase_if(m_subscribers,
        [&](auto const& subscriber) { return std::ranges::find(failed, subscriber.client_id) != failed.end(); });
}

std::vector<AgentHub::Subscriber> AgentHub::subscribers() const
{
    std::scoped_lock lock(m_mutex);
    return m_subscribers;
}

std::shared_ptr<AgentHub> hub_new(Runtime& runtime, Clock& clock, HubConfig config)
{
    return std::make_shared<AgentHub>(runtime, clock, std::move(config));
}

std::shared_ptr<HubSession> hub_open_session(std::shared_ptr<AgentHub> const& hub, std::string const& folder,
    std::optional<records::SessionMeta> saved, std::optional<std::string> requested_id)
{
    auto settings = hub->settings();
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
    // A saved session also takes the hub's current model, whatever model it was saved with.
    meta.model = settings.model;

    // The session comes before its agent because the permission requester given to the factory
    // needs it. `settings` is copied here and moved only in the next statement.
    auto session
        = std::make_shared<HubSession>(std::move(meta), settings, hub->runtime.make_sequence(), hub->clock.now());
    auto provider_settings = session->agent_settings(std::move(settings), hub->config.client_id);
    session->memory_return = return_free_memory_on_release(hub->runtime);
    auto created = hub->config.agent_factory->create(
        std::move(provider_settings), session->id, folder, make_permission_requester(hub, session), false);
    session->agent = std::move(created.agent);
    session->start_turn = std::move(created.start_turn);
    session->box_assistant_set_token = std::move(created.box_assistant_set_token);
    // A saved session is left out, so reopening one does not force the default mode on it.
    if (is_new && hub->config.default_permission_mode != records::PermissionMode::Ask)
        session->agent->set_permission_mode(hub->config.default_permission_mode);

    // Callers must go on with the returned session, which is not the one built here if the id was
    // already open.
    return hub->add_session(std::move(session));
}

void hub_forget_session(AgentHub& hub, std::shared_ptr<HubSession> const& session)
{
    session_cancel_pending_permissions(hub, *session, PermissionDecision::Deny);
    session->cancel_usage_report();
    // Leaves the map before the clients hear of the closing. The caller's pointer keeps the
    // session alive for the id read below.
    hub.remove_session(*session);
    post_broadcast(hub, *session, server::SessionClosed { session->id });
}

void hub_evict_idle_sessions(AgentHub& hub)
{
    static constexpr size_t KEEP_IDLE = 12;
    std::vector<std::pair<Clock::TimePoint, std::shared_ptr<HubSession>>> idle;
    for (auto const& session : hub.sessions()) {
        if (auto since = session->idle_since())
            idle.emplace_back(*since, session);
    }
    // The most recently idle come first, so with 15 idle sessions indexes 12 to 14, the three idle
    // the longest, are forgotten. Sessions without an idle time are never candidates.
    std::ranges::stable_sort(idle, [](auto const& a, auto const& b) { return a.first > b.first; });
    for (size_t i = KEEP_IDLE; i < idle.size(); ++i)
        hub_forget_session(hub, idle[i].second);
}

ErrorOr<void> builtin_folder_check(std::string const& folder)
{
    std::error_code error;
    // A NUL would end the path early at the system call, so "a\0b" would be checked as "a". The
    // `error` overload makes a failed lookup return false instead of throwing.
    if (folder.empty() || folder.find('\0') != std::string::npos || !std::filesystem::is_directory(folder, error))
        return make_error("folder not found: " + folder, ErrorKind::NotFound);
    return {};
}

void hub_run(Task<void> task)
{
    std::move(task).start([] {},
        [](std::exception_ptr failure) {
            log::warn("agent", "a step of the hub failed: {}", thrown_error(failure).message);
        });
}

} // namespace zephrin::agent
