#pragma once

#include "base/error.h"

#include <filesystem>
#include <string_view>

namespace zephrin::shell {
class App;
class CommandSet;
}

namespace zephrin::app {

inline constexpr std::string_view AIRGAP_FILE_NAME = "airgap-mode";

// Whether the flag file's contents turn air-gap mode on: exactly "1" once white space
// is trimmed from both ends, and valid UTF-8.
bool airgap_contents_enable(std::string_view contents);

// Sets the process-wide flag from the flag file in the configuration folder of
// `identifier`. Every failure leaves the flag off; nothing is created.
void load_airgap_flag(std::string_view identifier);
void load_airgap_flag_from(std::filesystem::path const& config_folder);

// Sets the flag at once, then writes "1" or "0" to the flag file, creating the folder.
// The flag keeps its new value when the write fails.
ErrorOr<void> persist_airgap_flag(shell::App&, bool enabled);
ErrorOr<void> persist_airgap_flag_to(std::filesystem::path const& config_folder, bool enabled);

// Binds `set_airgap_cached`.
void bind_airgap_commands(shell::CommandSet&);

} // namespace zephrin::app
