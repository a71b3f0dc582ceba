#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephrin::paths {

// The user's folders, XDG style. Each reads the environment on every call, so tests
// can point HOME and the XDG variables at a temporary folder.
std::filesystem::path home_dir();
std::filesystem::path config_dir(); // $XDG_CONFIG_HOME or ~/.config (roaming app data)
std::filesystem::path data_dir(); // $XDG_DATA_HOME or ~/.local/share (local app data)
std::filesystem::path cache_dir(); // $XDG_CACHE_HOME or ~/.cache
std::filesystem::path state_dir(); // $XDG_STATE_HOME or ~/.local/state
std::filesystem::path runtime_dir(); // $XDG_RUNTIME_DIR, or the temporary folder
std::filesystem::path temp_dir(); // $TMPDIR or /tmp
std::filesystem::path document_dir(); // user-dirs.dirs XDG_DOCUMENTS_DIR, or ~/Documents
std::filesystem::path download_dir(); // user-dirs.dirs XDG_DOWNLOAD_DIR, or ~/Downloads
std::filesystem::path desktop_dir(); // user-dirs.dirs XDG_DESKTOP_DIR, or ~/Desktop
std::filesystem::path picture_dir(); // user-dirs.dirs XDG_PICTURES_DIR, or ~/Pictures
std::filesystem::path video_dir(); // user-dirs.dirs XDG_VIDEOS_DIR, or ~/Videos
std::filesystem::path audio_dir(); // user-dirs.dirs XDG_MUSIC_DIR, or ~/Music
std::filesystem::path public_dir(); // user-dirs.dirs XDG_PUBLICSHARE_DIR, or ~/Public
std::filesystem::path template_dir(); // user-dirs.dirs XDG_TEMPLATES_DIR, or ~/Templates
std::filesystem::path executable_dir(); // the folder of the running program (its resources)

// The application's own folders. The configuration folder and the data folder are one
// folder, as on the platform the program was first written for.
struct AppFolders {
    std::string identifier;

    std::filesystem::path config() const { return config_dir() / identifier; }
    std::filesystem::path data() const { return config_dir() / identifier; }
    std::filesystem::path local_data() const { return data_dir() / identifier; }
    std::filesystem::path cache() const { return cache_dir() / identifier; }
    std::filesystem::path log() const { return state_dir() / identifier / "logs"; }
};

// Where the web views keep their persistent data (cookies, storage, caches): one folder
// below the application's local data. The access check denies pages any path in it, so
// this is the only place that names it.
std::filesystem::path webview_data_dir(std::string_view identifier);

// Reads one entry of $XDG_CONFIG_HOME/user-dirs.dirs ("XDG_DOWNLOAD_DIR" and the like),
// with "$HOME" expanded; nothing when the file or the entry is missing.
std::optional<std::filesystem::path> user_dir(std::string_view key);

} // namespace zephrin::paths
