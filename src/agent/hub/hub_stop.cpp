#include "agent/hub/agent_hub.h"

#include "agent/text/text.h"
#include "base/thread_checker.h"

#include <filesystem>

namespace zephrin::agent {

using records::PermissionDecision;

namespace {

    using Sessions = std::vector<std::shared_ptr<HubSession>>;

    Sessions snapshot_sessions(AgentHub& hub)
    {
        Sessions sessions;
        std::scoped_lock lock(hub.mutex);
        for (auto const& [_, session] : hub.sessions)
            sessions.push_back(session);
        return sessions;
    }

    // Stops every turn, waits for them to end or for the grace to pass, then saves the
    // sessions one after another. On the hub's sequence.
    Task<void> stop_all_turns(std::shared_ptr<AgentHub> hub, Clock::Duration grace)
    {
        ASSERT_ON_SEQUENCE(hub->sequence);
        auto sessions = snapshot_sessions(*hub);
        for (auto const& session : sessions) {
            session->stop_turn();
            session_cancel_pending_permissions(*hub, *session, PermissionDecision::Deny);
            session->cancel_usage_report();
        }
        auto deadline = hub->clock.now() + grace;
        auto any_running
            = [&] { return std::ranges::any_of(sessions, [](auto const& session) { return session->running(); }); };
        while (any_running() && hub->clock.now() < deadline)
            co_await delay(hub->clock, STOP_POLL);
        for (auto const& session : sessions)
            co_await run_on(session->sequence, hub_save_session(hub, session, true));
    }

}

void hub_stop_all_turns(std::shared_ptr<AgentHub> const& hub, Clock::Duration grace, Done done)
{
    hub->sequence.post([hub, grace, done = std::move(done)] { hub_run(stop_all_turns(hub, grace), done); });
}

void hub_seal_store(std::shared_ptr<AgentHub> const& hub, Done done)
{
    hub->store_sealed.store(true);
    // A save that began before the seal holds its session's save lock until its write has
    // ended; taking every save lock once waits those out. Sessions opened later see the
    // seal before they could write.
    auto sessions = std::make_shared<Sessions>(snapshot_sessions(*hub));
    auto remaining = std::make_shared<std::atomic<size_t>>(sessions->size() + 1);
    auto arrive = [remaining, done] {
        if (remaining->fetch_sub(1) == 1 && done)
            done();
    };
    for (auto const& session : *sessions)
        session->save_lock.acquire([arrive](AsyncLock::Guard) { arrive(); });
    arrive();
}

bool is_valid_profile_key(std::string_view key) { return key.size() <= 4096 && !trim(key).empty(); }

void agent_clear_local_data(Runtime& runtime, std::shared_ptr<AgentHub> hub, std::filesystem::path profile_folder,
    std::function<void(ErrorOr<bool>)> done)
{
    auto remove = [&runtime, profile_folder, done] {
        auto reply_on = runtime.make_sequence();
        runtime.run_blocking(
            [profile_folder]() -> ErrorOr<bool> {
                std::error_code error;
                auto status = std::filesystem::symlink_status(profile_folder, error);
                if (error || !std::filesystem::exists(status))
                    return false;
                std::filesystem::remove_all(profile_folder, error);
                if (error)
                    return make_error("Impossibile eliminare i dati locali: " + error.message());
                return true;
            },
            reply_on, done);
    };
    if (!hub)
        return remove();
    hub_stop_all_turns(hub, STOP_GRACE, [hub, remove] { hub_seal_store(hub, remove); });
}

} // namespace zephrin::agent
