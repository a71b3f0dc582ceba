#pragma once

#include "records/agent_event.h"

#include <filesystem>

namespace zephrin::agent {

// What the assistant keeps in a profile folder: the working folders and count of the
// saved sessions, the bytes they and the consent files take, the permanent grants, and
// the 20 latest tool actions. Reads the folder alone (no running hub), blocks on the
// file system and never fails: whatever cannot be listed, read or parsed is skipped.
records::PrivacySummary privacy_summary(std::filesystem::path const& profile_folder);

} // namespace zephrin::agent
