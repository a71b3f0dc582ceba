#pragma once

#include "base/async/task.h"
#include "base/error.h"
#include "core/agent_serve/serve_launch.h"
#include "records/agent_hosting.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zephrin {
class Clock;
class Runtime;
}

namespace zephrin::agent_serve {
class SidecarRegistry;
}

// The local agent server: the assistant executable run as a child that listens on a
// loopback port, started, reused, reported and stopped for the interface. A start waits
// up to 15 seconds for the server on timers and a stop awaits its server's end on the
// runtime; the status is short blocking work. The record lives in agent_serve's
// SidecarRegistry.
namespace zephrin::agent_host {

inline constexpr char const ASSISTANT_NAME[] = "Tavo";
inline constexpr char const PRODUCT_NAME[] = "Veltrix";

// What a start needs of the program around it.
struct ServeEnvironment {
    // Where the assistant executable is looked for.
    std::optional<std::filesystem::path> resource_folder;
    // The application's log folder; the system's temporary folder when absent.
    std::optional<std::filesystem::path> log_folder;
    agent_serve::ReadinessTiming timing;
    agent_serve::SidecarRegistry* registry { nullptr };
};

struct ServeStartRequest {
    std::string box_address;
    std::string token;
    std::optional<std::string> organization_id;
    std::string cwd;
    std::string profile_key;
};

// Appliance address without trailing "/", NUL, organisation (empty when absent), NUL,
// profile id.
std::string serve_reuse_key(
    std::string_view box_address, std::optional<std::string> const& organization_id, std::string_view profile_id);

std::filesystem::path serve_log_path(ServeEnvironment const&);

// Starts the server, or reuses the running one of the same appliance, organisation and
// profile: its address and token. The file work and the spawn are short jobs of the
// blocking pool, the wait for the server runs on timers of `clock`, and a server that
// has to end first (one of another key before the spawn, a second one of two overlapping
// starts, one that never came up) is awaited on the runtime, so nothing holds a thread
// while a server comes up or goes.
Task<ErrorOr<records::AgentServeInfo>> agent_serve_spawn(Runtime&, Clock&, ServeEnvironment, ServeStartRequest);

// Stops the recorded server (only that profile's when a key is given): true once a
// recorded server was killed and its process reaped (its end awaited on the runtime),
// false when none was recorded; nothing waits meanwhile. An invalid key fails at once.
Task<ErrorOr<bool>> agent_serve_stop(Runtime&, ServeEnvironment, std::optional<std::string> profile_key);

// Short blocking work: looks for the executable and asks, without waiting, whether the
// recorded server still runs.
records::AgentServeStatus agent_serve_status(ServeEnvironment const&);

} // namespace zephrin::agent_host
