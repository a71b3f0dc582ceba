#pragma once

#include "base/files/paths.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zephrin::shell {

// The shell's standard folders. The numbers are those the interface's path API sends
// (`resolve_directory`); the variables ("$APPDATA") start path patterns of scopes.
enum class BaseDirectory : uint8_t {
    Audio = 1,
    Cache,
    Config,
    Data,
    LocalData,
    Document,
    Download,
    Picture,
    Public,
    Video,
    Resource,
    Temp,
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
    Desktop,
    Executable,
    Font,
    Home,
    Runtime,
    Template,
};

inline constexpr size_t BASE_DIRECTORY_COUNT = 23;

std::optional<BaseDirectory> base_directory_from_number(uint64_t);
// "$APPDATA" -> AppData. "$LOG" names no folder of the resolver and gives nothing.
std::optional<BaseDirectory> base_directory_from_variable(std::string_view);
// "AppData" (the name the interface may send instead of the number).
std::optional<BaseDirectory> base_directory_from_name(std::string_view);
std::string_view variable_of(BaseDirectory);

// Where a folder is on this system: the XDG folders of `paths`, the application's own
// below them. Reads the environment on every call.
std::filesystem::path resolve_base_directory(BaseDirectory, paths::AppFolders const&);

// Every folder, resolved once; index = number - 1.
using BaseDirectories = std::array<std::filesystem::path, BASE_DIRECTORY_COUNT>;
BaseDirectories resolve_base_directories(paths::AppFolders const&);

} // namespace zephrin::shell
