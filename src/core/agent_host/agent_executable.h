#pragma once

#include "base/error.h"

#include <filesystem>
#include <optional>

// Where the assistant executable that ships with the program is found, so that every
// feature that starts or names it agrees on one file.
namespace zephrin::agent_host {

inline constexpr char const AGENT_EXECUTABLE_NAME[] = "tavo";

// The first of resources/cli, cli and the resource folder itself that holds an entry
// named "tavo" (of any kind). Looks again on every call. Without a resource folder, or
// without a candidate, fails with the not-included text naming the file.
[[nodiscard]] ErrorOr<std::filesystem::path> locate_agent_executable(
    std::optional<std::filesystem::path> const& resource_folder);

} // namespace zephrin::agent_host
