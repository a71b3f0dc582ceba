/*
 * Works out the user's folders by trying sources in turn: an environment variable, for the
 * document-like folders an entry of user-dirs.dirs, then a fixed name below the home folder. The
 * lookups nest: a download folder needs the configuration folder to find the file, and that in
 * turn may need the home folder. No result is kept between calls, and no user folder is created or
 * checked for existence, so a returned path may name nothing yet.
 */
#include "base/files/paths.h"

#include "base/files/file_read.h"
#include "base/process/process.h"

#include <cstdlib>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace zephrin::paths {

namespace fs = std::filesystem;

namespace {

    // A handful of short lines; far below this.
    constexpr uint64_t USER_DIRS_FILE_LIMIT = 64 * 1024;

    // Under the environment's lock: the proxy commands change variables while commands
    // on other threads resolve folders, and setenv may move the table getenv walks.
    std::optional<std::string> env(char const* name)
    {
        auto value = process::environment_variable(name);
        // A variable set to nothing counts as unset, so HOME="" moves on to the password database
        // instead of giving an empty path.
        if (!value || value->empty())
            return std::nullopt;
        return value;
    }

    fs::path from_env_or_home(char const* name, char const* below_home)
    {
        // A relative value is ignored, since it would change meaning with the working directory:
        // XDG_CACHE_HOME=cache still gives ~/.cache.
        if (auto value = env(name); value && fs::path(*value).is_absolute())
            return *value;
        return home_dir() / below_home;
    }

    fs::path user_dir_or(std::string_view key, char const* below_home)
    {
        if (auto dir = user_dir(key))
            return *dir;
        return home_dir() / below_home;
    }

} // namespace

fs::path home_dir()
{
    if (auto home = env("HOME"))
        return *home;
    // Serves a process started without HOME. The entry is getpwuid's own storage, so its folder is
    // copied into the returned path and the pointer is not kept.
    if (passwd const* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

fs::path config_dir() { return from_env_or_home("XDG_CONFIG_HOME", ".config"); }
fs::path data_dir() { return from_env_or_home("XDG_DATA_HOME", ".local/share"); }
fs::path cache_dir() { return from_env_or_home("XDG_CACHE_HOME", ".cache"); }
fs::path state_dir() { return from_env_or_home("XDG_STATE_HOME", ".local/state"); }

fs::path runtime_dir()
{
    if (auto value = env("XDG_RUNTIME_DIR"); value && fs::path(*value).is_absolute())
        return *value;
    return temp_dir();
}

fs::path temp_dir()
{
    if (auto value = env("TMPDIR"))
        return *value;
    return "/tmp";
}

fs::path document_dir() { return user_dir_or("XDG_DOCUMENTS_DIR", "Documents"); }
fs::path download_dir() { return user_dir_or("XDG_DOWNLOAD_DIR", "Downloads"); }
fs::path desktop_dir() { return user_dir_or("XDG_DESKTOP_DIR", "Desktop"); }
fs::path picture_dir() { return user_dir_or("XDG_PICTURES_DIR", "Pictures"); }
fs::path video_dir() { return user_dir_or("XDG_VIDEOS_DIR", "Videos"); }
fs::path audio_dir() { return user_dir_or("XDG_MUSIC_DIR", "Music"); }
fs::path public_dir() { return user_dir_or("XDG_PUBLICSHARE_DIR", "Public"); }
fs::path template_dir() { return user_dir_or("XDG_TEMPLATES_DIR", "Templates"); }

fs::path executable_dir()
{
    std::error_code error;
    // The kernel's link to the running binary, so neither argv[0] nor PATH matters. If it can't be
    // read, the working directory stands in, and the error_code overloads keep both steps from
    // throwing on a file system error.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fs::current_path(error);
    return self.parent_path();
}

fs::path webview_data_dir(std::string_view identifier)
{
    return AppFolders { std::string(identifier) }.local_data() / "webview";
}

std::optional<fs::path> user_dir(std::string_view key)
{
    // A FIFO, a device or a huge file there reads as no entry: the fall-back folders.
    auto text = read_file_at_most(config_dir() / "user-dirs.dirs", USER_DIRS_FILE_LIMIT);
    if (!text)
        return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // The key must start the line and be followed directly by "=", so
        // "XDG_DOWNLOAD_DIR_OLD=..." does not answer for XDG_DOWNLOAD_DIR, and lines starting with
        // "#" drop out too.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        std::string value = line.substr(key.size() + 1);
        // The size test keeps a lone quote from counting as both ends of a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // "$HOME/Downloads" leaves "/Downloads" after the five characters. relative_path() drops
        // its leading slash, because joining an absolute path would replace the home folder
        // instead of extending it.
        if (value.starts_with("$HOME"))
            return home_dir() / fs::path(value.substr(5)).relative_path();
        if (fs::path(value).is_absolute())
            return fs::path(value);
        // The first line with the key decides: a relative value there ends the search, and the
        // caller falls back.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace zephrin::paths
