#pragma once

#include "base/error.h"
#include "core/agent_serve/serve_launch.h"
#include "records/agent_hosting.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zephrin::agent_serve {
class SidecarRegistry;
}

// The local agent server: the assistant executable run as a child that listens on a
// loopback port, started, reused, reported and stopped for the interface. A start waits
// up to 15 seconds for the server: the command uses the form that waits on timers; the
// other operations are short and run on the blocking pool. The record lives in
// agent_serve's SidecarRegistry.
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
// profile.
[[nodiscard]] ErrorOr<records::AgentServeInfo> agent_serve_spawn(ServeEnvironment const&, ServeStartRequest const&);
// The same with the readiness wait on timers of `clock`, so no thread is held while the
// server comes up; `done` gets the answer on `reply_on`.
void agent_serve_spawn(Clock&, ServeEnvironment const&, ServeStartRequest const&, Sequence reply_on,
    std::function<void(ErrorOr<records::AgentServeInfo>)> done);

// Stops the recorded server (only that profile's when a key is given); true when one was
// recorded and is now gone.
[[nodiscard]] ErrorOr<bool> agent_serve_stop(ServeEnvironment const&, std::optional<std::string> const& profile_key);

records::AgentServeStatus agent_serve_status(ServeEnvironment const&);

} // namespace zephrin::agent_host
