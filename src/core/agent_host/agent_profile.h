#pragma once

#include "base/error.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// How the interface's profile key names an assistant profile: its id and the folder of
// its local data. Pure: reads the environment, never the disk.
namespace zephrin::agent_host {

inline constexpr size_t MAX_PROFILE_KEY_BYTES = 4096;

inline constexpr char const INVALID_PROFILE_TEXT[] = "Profilo locale non valido.";
inline constexpr char const NO_PROFILE_FOLDER_TEXT[] = "Impossibile individuare la cartella delle sessioni locali.";

// The lowercase hexadecimal SHA-256 of the key, which is used untrimmed; a key longer
// than 4096 bytes or blank fails.
[[nodiscard]] ErrorOr<std::string> agent_profile_id(std::string_view profile_key);

// The agent root folder (TAVO_HOME when it holds a non-blank text, else
// ~/.veltrix/harness), then "profiles", then the id. Not created. A missing home folder
// is reported before an invalid key.
[[nodiscard]] ErrorOr<std::filesystem::path> agent_profile_dir(std::string_view profile_key);

} // namespace zephrin::agent_host
