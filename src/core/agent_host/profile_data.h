#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zephrin::agent_serve {
class SidecarRegistry;
}

// What the assistant keeps for a profile in its profile folder, listed and deleted for
// the interface: saved sessions, permanent consents, the privacy summary and the whole
// folder. Blocking (file work, and a host's stop when the data is cleared); any thread.
namespace zephrin::agent_host {

inline constexpr size_t DEFAULT_RECENT_SESSIONS = 30;
inline constexpr size_t MAX_RECENT_SESSIONS = 200;

// The limit a listing of recent sessions uses: 30 when absent, then kept in 1..200.
size_t recent_sessions_limit(std::optional<uint64_t> limit);

[[nodiscard]] ErrorOr<OrderedJson> list_profile_sessions(std::string_view cwd, std::string_view profile_key);
[[nodiscard]] ErrorOr<OrderedJson> list_recent_profile_sessions(
    std::string_view profile_key, std::optional<uint64_t> limit);
[[nodiscard]] ErrorOr<bool> delete_profile_session(
    std::string_view cwd, std::string_view session_id, std::string_view profile_key);

// Stops the profile's in-process host and its local agent server (a server of another
// profile keeps running), then deletes the profile folder; true when it existed.
[[nodiscard]] ErrorOr<bool> clear_profile_data(std::string_view profile_key, agent_serve::SidecarRegistry&);

[[nodiscard]] ErrorOr<bool> revoke_permanent_permissions(std::string_view profile_key);
[[nodiscard]] ErrorOr<Json> profile_security_status(std::string_view profile_key);

} // namespace zephrin::agent_host
