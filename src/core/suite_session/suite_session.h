#pragma once

#include "base/error.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::suite_session {

// The suite session: one JSON object that the interface keeps in a file shared by the
// desktop programs of the product family, in the user's home folder rather than in
// this program's own data. Only its size and that it is an object are checked; what it
// holds belongs to the interface. Nothing is cached: every call goes to the file, and
// the calls run on whichever thread delivers them (no lock: writers of different
// processes use different temporary files and the last rename wins).

inline constexpr size_t MAX_SESSION_BYTES = 262144;

// "~/.veltrix/suite/session.json", or "Cannot resolve the home directory.".
ErrorOr<std::filesystem::path> suite_session_path();

// The stored text, unparsed; nothing when there is no file or it is over the size limit.
ErrorOr<std::optional<std::string>> suite_session_load();
ErrorOr<std::optional<std::string>> load_session_file(std::filesystem::path const&);

// Checks the payload, then replaces the file through a temporary file and a rename, so
// a failed write leaves the previous session in place.
ErrorOr<void> suite_session_store(std::string_view payload);
// The payload checks alone: size, then JSON, then object.
ErrorOr<void> check_session_payload(std::string_view payload);
// Writes the payload unchanged over `target` (no checks of the payload).
ErrorOr<void> write_session_file(std::filesystem::path const& target, std::string_view payload);

void bind_suite_session_commands(shell::CommandSet&);

} // namespace zephrin::suite_session
