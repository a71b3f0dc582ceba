#pragma once

#include "base/error.h"
#include "records/agent_hosting.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The project instruction file "AGENTS.md" of a work folder, read and saved for the
// interface with an optimistic check: a save names the text it started from and writes
// nothing when the file no longer holds it. Links, folders and files over 1 MiB are
// never read or replaced. Blocking; any thread; no state.
namespace zephrin::agent_host {

inline constexpr uint64_t MAX_INSTRUCTIONS_BYTES = 1024 * 1024;
inline constexpr char const INSTRUCTIONS_FILE_NAME[] = "AGENTS.md";

// "AGENTS.md" in the canonical form of the folder (trimmed, absolute, existing folder).
[[nodiscard]] ErrorOr<std::filesystem::path> project_instructions_path(std::string_view folder);

// The file's text; none when nothing is there.
[[nodiscard]] ErrorOr<std::optional<std::string>> project_instructions_load(std::filesystem::path const& file);

[[nodiscard]] ErrorOr<records::InstructionsWriteResult> project_instructions_save(std::filesystem::path const& file,
    std::string_view content, std::optional<std::string> const& expected, bool force);

[[nodiscard]] ErrorOr<records::InstructionsReadResult> read_project_instructions(std::string_view folder);
[[nodiscard]] ErrorOr<records::InstructionsWriteResult> write_project_instructions(
    std::string_view folder, std::string_view content, std::optional<std::string> const& expected, bool force);

} // namespace zephrin::agent_host
