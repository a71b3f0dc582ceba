#pragma once

#include "base/error.h"

#include <filesystem>

// The command-line configuration folder that the terminal command, the assistant
// executable and the in-process host share, and the parts of it the host looks after.
namespace zephrin::agent_host {

inline constexpr char const NO_HOME_TEXT[] = "Cannot resolve the home directory.";

// The user's profile folder.
[[nodiscard]] ErrorOr<std::filesystem::path> user_home_dir();

// ~/.veltrix/agent; not created.
[[nodiscard]] ErrorOr<std::filesystem::path> cli_config_dir();

// "ssh.json" in the configuration folder.
[[nodiscard]] ErrorOr<std::filesystem::path> ssh_config_path();

// Makes sure "models.json" names the appliance provider's key only by its environment
// variable, so that no literal key stays on disk. Blocks on the file; every failure is
// ignored.
void scrub_models_json_api_key();

} // namespace zephrin::agent_host
