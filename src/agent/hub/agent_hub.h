#pragma once

#include "agent/hub/agent.h"
#include "agent/hub/hub_clients.h"
#include "agent/hub/hub_session.h"
#include "agent/provider/provider_settings.h"
#include "base/async/async_lock.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/json/json.h"
#include "records/agent_event.h"
#include "records/client_message.h"
#include "records/server_message.h"
#include "records/session.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// The agent hub of one profile: its clients, its open sessions, the turns they run and
// the consent requests those turns raise. Everything a client sees goes out as a
// ServerMessage through the sinks; nothing is returned to the caller of a client
// message.
//
// Threads: the hub's own work (client messages, openings, stops) runs on the hub's
// sequence; each session's work (turn events, saves, usage reports, the agent lock) runs
// on the session's sequence, the turn included, whose waits go to the runtime; file and
// store work runs on a pool and comes back to a sequence. What the sequences share of the
// hub (its settings, subscribers and sessions) is the hub's own, behind a short-held
// mutex that only its members take, never while a sink, the store, the factory or the
// model is called; the hub's mutex is taken before a session's, never after.
namespace zephrin::agent {

class SessionStore;

using FolderCheck = std::function<ErrorOr<void>(std::string const& folder)>;

struct HubConfig {
    // Settings of the model chosen at connect time, its limits applied.
    ProviderSettings settings;
    // The same before the limits; the base of another model's settings.
    std::optional<ProviderSettings> base_settings;
    // Working folder of sessions opened without one.
    std::string cwd;
    std::string client_id;
    std::shared_ptr<SessionStore> store;
    std::shared_ptr<AgentFactory> agent_factory;
    // In place of the built-in check of a new session's folder.
    std::optional<FolderCheck> folder_check;
    // Forced on sessions created new when it is not ask.
    records::PermissionMode default_permission_mode { records::PermissionMode::Ask };
};

// The hub. Made by hub_new, shared by the host, the dispatcher and the tasks; any thread.
class AgentHub : public std::enable_shared_from_this<AgentHub> {
public:
    AgentHub(Runtime&, Clock&, HubConfig);

    // Declared first so that it goes last, after the sessions of a stopped hub.
    std::shared_ptr<void> const memory_return;
    // Keeps the agent's HTTP client, with its connections and parsed roots, while the
    // hub lives; the last hub to go lets go of it.
    std::shared_ptr<void> const http_client_hold;
    HubConfig const config;
    Runtime& runtime;
    Clock& clock;
    Sequence const sequence;

    std::atomic<uint64_t> next_permission_number { 0 };
    // Once set, no save reaches the store (a data clear has begun).
    std::atomic<bool> store_sealed { false };

    struct Subscriber {
        uint64_t client_id { 0 };
        std::shared_ptr<records::ServerMessageSink> sink;
    };

    // The settings a session opens with: the connect's, with the latest API key.
    ProviderSettings settings() const;
    // Gives the hub's settings and every open session the key; a blank key changes
    // nothing.
    void set_api_key(std::string_view key);

    std::shared_ptr<HubSession> find_session(std::string const& id) const;
    std::vector<std::shared_ptr<HubSession>> sessions() const;
    // Keeps `session` under its id, unless one opened with the same id meanwhile is kept
    // there already: the session kept.
    std::shared_ptr<HubSession> add_session(std::shared_ptr<HubSession>);
    // Lets go of `session`, if it is the one kept under its id.
    void remove_session(HubSession const&);

    // Each subscribed sink hears every broadcast, and a sink that fails a send is
    // dropped; no lock is held across a sink. A new subscriber is greeted with "ready"
    // (the model, the folder and the open sessions) before it hears anything else.
    uint64_t subscribe(std::shared_ptr<records::ServerMessageSink>);
    void unsubscribe(uint64_t client_id);
    void broadcast(records::ServerMessage const&);
    std::vector<Subscriber> subscribers() const;

private:
    std::atomic<uint64_t> m_next_client_id { 1 };

    // The state lock: outermost, short-held, never across a sink call.
    mutable std::mutex m_mutex;
    ProviderSettings m_settings;
    std::vector<Subscriber> m_subscribers;
    std::map<std::string, std::shared_ptr<HubSession>> m_sessions;
};

// Starts `task` on the sequence this is called on; an exception that ends it is logged.
void hub_run(Task<void> task);

// Hub and clients.
std::shared_ptr<AgentHub> hub_new(Runtime&, Clock&, HubConfig);

// Sessions.
std::shared_ptr<HubSession> hub_open_session(std::shared_ptr<AgentHub> const&, std::string const& folder,
    std::optional<records::SessionMeta> saved, std::optional<std::string> requested_id);
void hub_forget_session(AgentHub&, std::shared_ptr<HubSession> const&);
void hub_evict_idle_sessions(AgentHub&);
// The folder check a hub uses when its config gives none.
ErrorOr<void> builtin_folder_check(std::string const& folder);

// Turns.
void hub_start_turn(std::shared_ptr<AgentHub> const&, std::shared_ptr<HubSession> const&, std::string prompt);
// Saves the session when it holds a user message, giving it a title on its first save.
// A step of the session's sequence.
Task<void> hub_save_session(std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session, bool prune);
// The first user message as a title: words joined by single spaces, at most 80 UTF-16
// units.
std::optional<std::string> session_title_from(std::string_view content);

// Client messages, read where they came in (records::read_client_message): handled on
// the hub's sequence, and ended once the message has been handled.
Task<void> hub_dispatch_client_message(std::shared_ptr<AgentHub> hub,
    std::shared_ptr<records::ServerMessageSink> requester, records::ReceivedClientMessage message);

// The model list's time limit for a model switch.
inline constexpr std::chrono::seconds MODEL_LIST_TIMEOUT { 3 };

// Stop and data clearing.
inline constexpr std::chrono::seconds STOP_GRACE { 3 };
inline constexpr std::chrono::milliseconds STOP_POLL { 25 };
// Stops every turn, waits for them to end or for the grace to pass, then saves the
// sessions; on the hub's sequence.
Task<void> hub_stop_all_turns(std::shared_ptr<AgentHub> hub, Clock::Duration grace);
// A profile key the hosting commands accept: not blank, at most 4096 bytes.
bool is_valid_profile_key(std::string_view key);
// Stops the hub's turns (when there is a hub), seals its store so that no turn that
// outlives the grace can write again, then deletes the profile folder. True when there
// was a folder to delete.
void agent_clear_local_data(Runtime&, std::shared_ptr<AgentHub> hub, std::filesystem::path profile_folder,
    std::function<void(ErrorOr<bool>)> done);

} // namespace zephrin::agent
