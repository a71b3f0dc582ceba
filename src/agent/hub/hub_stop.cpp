#include "agent/hub/agent_hub.h"

#include "agent/hub/hub_permissions.h"
#include "agent/text/text.h"
#include "base/async/thread_checker.h"

#include <filesystem>

namespace zephrin::agent {

using records::PermissionDecision;

namespace {

    // Stops every turn, waits for them to end or for the grace to pass, then saves the
    // sessions one after another. On the hub's sequence.
    Task<void> stop_all_turns(std::shared_ptr<AgentHub> hub, Clock::Duration grace)
    {
        ASSERT_ON_SEQUENCE(hub->sequence);
        auto sessions = hub->sessions();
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

    // Makes every later save a no-op, then waits out the saves already running: a save
    // that began before the seal holds its session's save lock until its write has ended,
    // so taking every save lock once is enough. Sessions opened later see the seal before
    // they could write.
    Task<void> seal_store(std::shared_ptr<AgentHub> hub)
    {
        hub->store_sealed.store(true);
        for (auto const& session : hub->sessions())
            (void)co_await session->save_lock.acquired();
    }

    // Stops the hub's turns, seals its store, then deletes the folder on the blocking pool.
    Task<ErrorOr<bool>> clear_local_data(
        Runtime& runtime, std::shared_ptr<AgentHub> hub, std::filesystem::path profile_folder)
    {
        if (hub) {
            co_await run_on(hub->sequence, stop_all_turns(hub, STOP_GRACE));
            co_await seal_store(hub);
        }
        auto remove = [profile_folder]() -> ErrorOr<bool> {
            std::error_code error;
            auto status = std::filesystem::symlink_status(profile_folder, error);
            if (error || !std::filesystem::exists(status))
                return false;
            std::filesystem::remove_all(profile_folder, error);
            if (error)
                return make_error("Impossibile eliminare i dati locali: " + error.message());
            return true;
        };
        co_return co_await on_blocking_pool(runtime, remove);
    }

}

Task<void> hub_stop_all_turns(std::shared_ptr<AgentHub> hub, Clock::Duration grace)
{
    auto sequence = hub->sequence;
    co_await run_on(sequence, stop_all_turns(std::move(hub), grace));
}

bool is_valid_profile_key(std::string_view key) { return key.size() <= 4096 && !trim(key).empty(); }

void agent_clear_local_data(Runtime& runtime, std::shared_ptr<AgentHub> hub, std::filesystem::path profile_folder,
    std::function<void(ErrorOr<bool>)> done)
{
    // Begun on the hub's own sequence, as a stop is, so that the grace is counted from the
    // call, not from whenever another thread first takes the work up.
    Sequence sequence = hub ? hub->sequence : runtime.make_sequence();
    sequence.post(
        [&runtime, hub = std::move(hub), profile_folder = std::move(profile_folder), done = std::move(done)]() mutable {
            clear_local_data(runtime, std::move(hub), std::move(profile_folder)).start(std::move(done));
        });
}

} // namespace zephrin::agent
