#pragma once

#include "agent/hub/agent.h"
#include "agent/provider/provider_settings.h"
#include "base/async/async_lock.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "records/agent_event.h"
#include "records/server_message.h"
#include "records/session.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::agent {

class SessionTextCache;

struct PendingPermission {
    records::PermissionRequest request;
    std::unique_ptr<Timer> timeout;
    // Delivers the decision on the session's sequence; dropped unanswered it denies.
    PermissionAnswer answer;
};

// One open session: its agent and the locks around it, and the state its clients see,
// which it keeps behind a short-held mutex of its own, never held across a call out.
// Shared by the session map, the dispatcher and the session's tasks; removing it from
// the map does not end it.
class HubSession : public std::enable_shared_from_this<HubSession> {
public:
    HubSession(records::SessionMeta, ProviderSettings, Sequence, Clock::TimePoint opened);
    ~HubSession();

    // Declared first so that it goes last: a forgotten session's conversation is then
    // given back to the system, not kept in the arenas of the workers that built it.
    std::shared_ptr<void> memory_return;
    std::string const id;
    // The session's strand: turn events, saves, usage reports, agent lock holders.
    Sequence const sequence;

    std::shared_ptr<Agent> agent;
    AgentStartTurn start_turn;
    std::function<void(std::string const&)> box_assistant_set_token;
    // One holder at a time: a turn holds it for its whole run.
    AsyncLock agent_lock;
    // Held for the whole of each save, so saves of one session never overlap.
    AsyncLock save_lock;
    // Set while a save queued during a turn waits for the save lock: it has not taken its
    // snapshot yet, so it will cover any change made meanwhile, and no second one is queued.
    std::atomic<bool> save_waiting { false };
    // What the last save wrote of each message; only the holder of the save lock uses it.
    std::shared_ptr<SessionTextCache> saved_texts;

    // The model settings its agent runs with: `settings` for this session and the hub's
    // client, its token counts asked exactly.
    ProviderSettings agent_settings(ProviderSettings settings, std::string const& client_id) const;

    records::SessionSummary summary() const;
    bool running() const;
    std::string model() const;
    void touch(Clock::TimePoint now);
    // When it was last used, unless a turn runs or a consent request waits.
    std::optional<Clock::TimePoint> idle_since() const;
    void set_api_key(std::string const&);
    // The model switched to.
    void use_settings(ProviderSettings const&);

    // What an opening answers beside the agent's own view.
    struct View {
        std::string cwd;
        std::optional<std::string> title;
        std::string model;
        bool running { false };
        records::PartialReply partial;
        std::vector<records::PermissionRequest> permissions;
        std::optional<records::ContextUsage> last_usage;
    };
    View view() const;

    // A turn: from its start, while it streams, to its end.
    std::stop_token begin_turn();
    void stop_turn();
    void end_turn();
    void add_reasoning(std::string_view);
    void add_text(std::string_view);
    void clear_partial();
    void note_usage(records::ContextUsage);

    // A save: the meta it writes, titled from the first user message on the first save
    // (true when the title is new), and the time it was written.
    std::pair<records::SessionMeta, bool> meta_to_save(std::string_view first_user_message);
    void saved_at(std::string updated_at);

    // Consent requests that wait for an answer.
    void add_pending(PendingPermission);
    std::optional<PendingPermission> take_pending(std::string const& id);
    std::vector<std::string> pending_ids() const;

    // The context usage report: a report begun is current until another begins or it is
    // cancelled, and only while no turn runs.
    struct UsageReport {
        uint64_t generation { 0 };
        std::stop_source cancel;
    };
    UsageReport begin_usage_report();
    bool usage_report_current(uint64_t generation) const;
    void cancel_usage_report();

private:
    mutable std::mutex m_mutex;
    records::SessionMeta m_meta;
    ProviderSettings m_settings;
    // Present exactly while a turn runs.
    std::optional<std::stop_source> m_turn_cancel;
    std::vector<PendingPermission> m_pending_permissions;
    records::PartialReply m_partial;
    std::optional<records::ContextUsage> m_last_usage;
    std::optional<std::stop_source> m_usage_cancel;
    Clock::TimePoint m_last_active {};
    // Invalidates usage reports still running.
    std::atomic<uint64_t> m_usage_generation { 0 };
};

} // namespace zephrin::agent
