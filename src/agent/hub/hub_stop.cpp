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

    // Saves the sessions one after another, from `index` on.
    void save_each(std::shared_ptr<AgentHub> hub, std::shared_ptr<Sessions> sessions, size_t index, Done done)
    {
        ASSERT_ON_SEQUENCE(hub->sequence);
        if (index >= sessions->size()) {
            if (done)
                done();
            return;
        }
        auto session = (*sessions)[index];
        hub_save_session(hub, session, true, [hub, sessions, index, done] {
            hub->sequence.post([hub, sessions, index, done] { save_each(hub, sessions, index + 1, done); });
        });
    }

    struct StopWait {
        std::shared_ptr<AgentHub> hub;
        std::shared_ptr<Sessions> sessions;
        Clock::TimePoint deadline;
        Done done;
        std::unique_ptr<Timer> timer;
    };

    void poll_turns(std::shared_ptr<StopWait> wait)
    {
        ASSERT_ON_SEQUENCE(wait->hub->sequence);
        bool any_running
            = std::ranges::any_of(*wait->sessions, [](auto const& session) { return session_is_running(*session); });
        if (any_running && wait->hub->clock.now() < wait->deadline) {
            wait->timer = wait->hub->clock.start_timer(
                STOP_POLL, [wait] { poll_turns(wait); }, wait->hub->sequence);
            return;
        }
        // The timer's own task may be the caller: let the handle go on the sequence later.
        wait->hub->sequence.post([wait] { wait->timer.reset(); });
        save_each(wait->hub, wait->sessions, 0, wait->done);
    }

}

void hub_stop_all_turns(std::shared_ptr<AgentHub> const& hub, Clock::Duration grace, Done done)
{
    hub->sequence.post([hub, grace, done = std::move(done)] {
        ASSERT_ON_SEQUENCE(hub->sequence);
        auto sessions = std::make_shared<Sessions>(snapshot_sessions(*hub));
        for (auto const& session : *sessions) {
            {
                std::scoped_lock lock(session->mutex);
                if (session->turn_cancel)
                    session->turn_cancel->request_stop();
            }
            session_cancel_pending_permissions(*hub, *session, PermissionDecision::Deny);
            usage_report_cancel(*session);
        }
        auto wait = std::make_shared<StopWait>(StopWait { hub, sessions, hub->clock.now() + grace, done, nullptr });
        poll_turns(wait);
    });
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
