/*
 * Translates between the numbers, variables and names of the standard folders and finds where each
 * folder lies. One table, ordered by folder number, serves the look-ups in both directions.
 * Resolving goes through a switch that takes general folders from `paths` and the application's
 * own from the AppFolders passed in. resolve_base_directories runs that switch for each number and
 * keeps the results in an array with the same order.
 */
#include "shell/acl_folders.h"

#include "base/process/process.h"

#include <cstdlib>

namespace zephrin::shell {

namespace {

    // One row ties a folder to its two spellings, which are stored separately because one does not
    // always follow from the other: Executable is "$EXE" as a variable.
    struct Names {
        BaseDirectory directory;
        std::string_view variable;
        std::string_view name;
    };

    // Rows must stay in the order of the enumerators, without gaps, because names_of finds a row
    // by position. A new folder needs an enumerator, a row at the same place, a higher count and a
    // case in the switch below.
    constexpr std::array<Names, BASE_DIRECTORY_COUNT> NAMES { {
        { BaseDirectory::Audio, "$AUDIO", "Audio" },
        { BaseDirectory::Cache, "$CACHE", "Cache" },
        { BaseDirectory::Config, "$CONFIG", "Config" },
        { BaseDirectory::Data, "$DATA", "Data" },
        { BaseDirectory::LocalData, "$LOCALDATA", "LocalData" },
        { BaseDirectory::Document, "$DOCUMENT", "Document" },
        { BaseDirectory::Download, "$DOWNLOAD", "Download" },
        { BaseDirectory::Picture, "$PICTURE", "Picture" },
        { BaseDirectory::Public, "$PUBLIC", "Public" },
        { BaseDirectory::Video, "$VIDEO", "Video" },
        { BaseDirectory::Resource, "$RESOURCE", "Resource" },
        { BaseDirectory::Temp, "$TEMP", "Temp" },
        { BaseDirectory::AppConfig, "$APPCONFIG", "AppConfig" },
        { BaseDirectory::AppData, "$APPDATA", "AppData" },
        { BaseDirectory::AppLocalData, "$APPLOCALDATA", "AppLocalData" },
        { BaseDirectory::AppCache, "$APPCACHE", "AppCache" },
        { BaseDirectory::AppLog, "$APPLOG", "AppLog" },
        { BaseDirectory::Desktop, "$DESKTOP", "Desktop" },
        { BaseDirectory::Executable, "$EXE", "Executable" },
        { BaseDirectory::Font, "$FONT", "Font" },
        { BaseDirectory::Home, "$HOME", "Home" },
        { BaseDirectory::Runtime, "$RUNTIME", "Runtime" },
        { BaseDirectory::Template, "$TEMPLATE", "Template" },
    } };

    // Numbers start at 1 and rows at 0, so Cache (2) is row 1. The value must be a real
    // enumerator, as the index is not checked.
    Names const& names_of(BaseDirectory directory) { return NAMES[static_cast<size_t>(directory) - 1]; }

    // The user's own programs: $XDG_BIN_HOME, else ~/.local/bin.
    std::filesystem::path user_executable_dir()
    {
        // Under the environment's lock: the proxy commands may change variables meanwhile.
        if (auto value = process::environment_variable("XDG_BIN_HOME");
            value && !value->empty() && std::filesystem::path(*value).is_absolute())
            return *value;
        // Also reached when the variable is set but empty or relative.
        return paths::home_dir() / ".local" / "bin";
    }

} // namespace

std::optional<BaseDirectory> base_directory_from_number(uint64_t number)
{
    // The range is checked at full width before the cast. The enumeration is one byte wide, so 257
    // would otherwise turn into 1 and pass for Audio.
    if (number < 1 || number > BASE_DIRECTORY_COUNT)
        return std::nullopt;
    return static_cast<BaseDirectory>(number);
}

std::optional<BaseDirectory> base_directory_from_variable(std::string_view variable)
{
    // The comparison is exact: the leading "$" is part of the variable and case matters, so
    // "$appdata" finds nothing.
    for (auto const& entry : NAMES) {
        if (entry.variable == variable)
            return entry.directory;
    }
    return std::nullopt;
}

std::optional<BaseDirectory> base_directory_from_name(std::string_view name)
{
    // Takes the spelling without "$", again with exact case.
    for (auto const& entry : NAMES) {
        if (entry.name == name)
            return entry.directory;
    }
    return std::nullopt;
}

std::string_view variable_of(BaseDirectory directory) { return names_of(directory).variable; }

std::filesystem::path resolve_base_directory(BaseDirectory directory, paths::AppFolders const& folders)
{
    switch (directory) {
    case BaseDirectory::Audio:
        return paths::audio_dir();
    case BaseDirectory::Cache:
        return paths::cache_dir();
    // Roaming application data is the configuration folder on this platform.
    case BaseDirectory::Config:
    case BaseDirectory::Data:
        return paths::config_dir();
    // Differs from Data above: LocalData lies in the data folder, while Data shares the
    // configuration folder.
    case BaseDirectory::LocalData:
        return paths::data_dir();
    case BaseDirectory::Document:
        return paths::document_dir();
    case BaseDirectory::Download:
        return paths::download_dir();
    case BaseDirectory::Picture:
        return paths::picture_dir();
    case BaseDirectory::Public:
        return paths::public_dir();
    case BaseDirectory::Video:
        return paths::video_dir();
    // Resources are looked for beside the running program, unlike Executable below, which is the
    // user's folder for programs.
    case BaseDirectory::Resource:
        return paths::executable_dir();
    case BaseDirectory::Temp:
        return paths::temp_dir();
    case BaseDirectory::AppConfig:
        return folders.config();
    case BaseDirectory::AppData:
        return folders.data();
    case BaseDirectory::AppLocalData:
        return folders.local_data();
    case BaseDirectory::AppCache:
        return folders.cache();
    case BaseDirectory::AppLog:
        return folders.log();
    case BaseDirectory::Desktop:
        return paths::desktop_dir();
    case BaseDirectory::Executable:
        return user_executable_dir();
    case BaseDirectory::Font:
        return paths::data_dir() / "fonts";
    case BaseDirectory::Home:
        return paths::home_dir();
    case BaseDirectory::Runtime:
        return paths::runtime_dir();
    case BaseDirectory::Template:
        return paths::template_dir();
    }
    // Reached only by a value that is no enumerator; the empty path stands for no folder.
    return {};
}

// The result is a snapshot: later changes to the environment do not reach the array.
BaseDirectories resolve_base_directories(paths::AppFolders const& folders)
{
    BaseDirectories resolved;
    // Index 0 holds folder 1 (Audio) and index 22 holds folder 23 (Template), so readers subtract
    // 1 from the number.
    for (size_t i = 0; i < BASE_DIRECTORY_COUNT; ++i)
        resolved[i] = resolve_base_directory(static_cast<BaseDirectory>(i + 1), folders);
    return resolved;
}

} // namespace zephrin::shell
