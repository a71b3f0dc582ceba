#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace zephrin::app {

// The folders the program saves its files to (configuration, data, the agent's
// settings, the login profile, the installed commands), without their subfolders.
std::vector<std::filesystem::path> saved_folders(std::string_view identifier);

// Removes from those folders the temporary files of saves that an earlier run left
// when it ended mid-save: a crash would otherwise keep them until the same file is
// saved again, which may be never; and the update download folders in the temporary
// folder that no process holds. Blocks on the disk; for the blocking pool.
void remove_leftover_temporaries(std::string_view identifier);

} // namespace zephrin::app
