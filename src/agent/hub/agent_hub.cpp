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

    auto session
        = std::make_shared<HubSession>(std::move(meta), settings, hub->runtime.make_sequence(), hub->clock.now());
    auto provider_settings = session->agent_settings(std::move(settings), hub->config.client_id);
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

} // namespace zephrin::agent
