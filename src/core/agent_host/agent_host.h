#pragma once

#include "agent/hub/agent.h"
#include "agent/provider/provider_settings.h"
#include "agent/tools/agent_tool.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/agent_host/profile_hosts.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zephrin {
class Clock;
class Runtime;
class Sequence;
}

namespace zephrin::records {
class ServerMessageSink;
}

namespace zephrin::agent {
class AgentHub;
}

// The in-process agent host: one agent hub per assistant profile, shared by every web
// view that connects to that profile, each web view subscribed through the channel of
// its latest connect. The host keeps nothing on disk and nothing across restarts.
//
// Threads: no operation waits on a thread. A connect answers through its completion once
// its file work (on the blocking pool), the stop of a replaced hub (on the runtime) and
// the new hub's model list are done; a send and a stop return at once and report the
// hub's end of the work through a completion. The table of hosts is the process-wide table of
// profile_hosts.h, whose lock is never held across a wait, a channel send or a call into a
// hub other than its unsubscribe and set_api_key.
namespace zephrin::agent_host {

inline constexpr char const NO_CREDENTIALS_TEXT[] = "Indirizzo del box o token mancanti. Accedi prima all'app.";
inline constexpr char const NO_WORK_FOLDER_TEXT[] = "La cartella di lavoro selezionata non esiste.";
inline constexpr char const HOST_GONE_TEXT[] = "L'agente locale non è disponibile.";
inline constexpr char const CONNECTION_LOST_TEXT[] = "connection_lost";

inline constexpr double DEFAULT_MAX_OUTPUT_TOKENS = 32768;
inline constexpr double DEFAULT_CONTEXT_WINDOW = 200000;

// One profile's entry in the table of hosts. Its members other than the constants are
// guarded by the table's lock.
class AgentHost final : public ProfileHost {
public:
    AgentHost(std::string connection_key, std::shared_ptr<agent::AgentHub> hub);

    struct Client {
        uint64_t client_id { 0 };
        std::shared_ptr<records::ServerMessageSink> sink;
    };

    // The appliance address without its trailing "/", a NUL, then the organisation.
    std::string const connection_key;
    std::shared_ptr<agent::AgentHub> const hub;
    // By web view label.
    std::map<std::string, Client> clients;

    // Aborts the hub's turns (the deadline is their grace); ends once its sessions are
    // saved, or after a bounded time for the saves.
    Task<void> stop_all_turns(std::chrono::milliseconds deadline) override;
    void release_clients() override;
};

// What the host needs of the program around it.
struct HostEnvironment {
    Runtime* runtime { nullptr };
    Clock* clock { nullptr };
    // The version the application reports about itself.
    std::string version;
    // Where the assistant executable is looked for; absent when it cannot be resolved.
    std::optional<std::filesystem::path> resource_folder;
    // The model list request; absent: GET {base}/models with the hub's time limit.
    std::function<agent::ModelLimits(agent::ProviderSettings const&)> fetch_models;
    // The factory of a new hub's session agents; absent: the session agent factory.
    std::function<std::shared_ptr<agent::AgentFactory>(std::filesystem::path const& profile_folder)> make_factory;
};

struct ConnectRequest {
    std::string box_address;
    std::string token;
    std::optional<std::string> organization_id;
    std::string cwd;
    std::string profile_key;
    // The label of the calling web view.
    std::string label;
    // The channel the hub's messages for this web view go to.
    std::shared_ptr<records::ServerMessageSink> sink;
};

// Creates or reuses the profile's hub and subscribes the web view's sink, which then
// gets "ready": the outcome, on the awaiting step's sequence. Connects never overlap: a
// later one starts once the one before has answered.
Task<ErrorOr<void>> agent_connect(HostEnvironment, ConnectRequest);

// Hands a client message to the profile's hub on behalf of the web view. Ends at once
// for opening a session and switching models, for any other message once the hub has
// handled it (or after a bounded time). What the hub makes of the message arrives on the
// channel, never as a failure here.
Task<ErrorOr<void>> agent_send(std::string profile_key, std::string label, Json message);

// Gives the profile's running hub a new API key; nothing when the profile has no host.
[[nodiscard]] ErrorOr<void> agent_set_auth(std::string_view profile_key, std::string_view api_key);

// Stops the profile's hub: true when there was one. Ends when its sessions are saved or
// after a bounded time (at once when there was none); the stop waits on the runtime,
// holding no thread.
Task<ErrorOr<bool>> agent_host_stop(std::string profile_key);

// Takes the profile's host out of the table, at the task's start, and stops its hub;
// true when there was one. Ends as agent_host_stop does.
Task<bool> stop_agent_host(std::string profile_id);

// The parts of a connect that are pure.
std::string host_connection_key(std::string_view box_address, std::optional<std::string> const& organization_id);
agent::ProviderSettings host_provider_settings(
    std::string_view box_address, std::string const& token, std::optional<std::string> const& organization_id);

// Installs the agent's runtime settings: names, configuration folder, SSH server list
// and the assistant executable as the SSH password prompt.
void agent_host_runtime_settings(std::optional<std::filesystem::path> const& resource_folder);

// The tools of a session's agent: the default tools minus those switched off in the
// configuration, and the cloud assistant when the provider settings name an appliance.
agent::ToolSet session_tools(
    std::string const& session_id, std::string const& cwd, agent::ProviderSettings const& provider);

// Builds each session's SessionAgent, with the profile folder for its permanent grants.
std::shared_ptr<agent::AgentFactory> session_agent_factory(std::filesystem::path profile_folder);

} // namespace zephrin::agent_host
