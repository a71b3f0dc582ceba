#include "agent/sandbox/sandbox_policy.h"

#include "agent/paths/agent_paths.h"
#include "agent/runtime/runtime_settings.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/json/json.h"
#include "base/json/strict_json.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace zephrin::agent::sandbox {

namespace {

    constexpr uint64_t SETTINGS_LIMIT = 1024 * 1024;

    // The program's own folders below the XDG bases: its configuration and data, local
    // data, cache and logs.
    constexpr std::string_view PROGRAM_IDENTIFIER = "com.kestrelia.veltrix.zephrin";

    // The agent's homes of every edition: grants, sessions and settings.
    constexpr std::string_view PROGRAM_HOME_ENTRIES[] = { ".veltrix", ".tavo", ".zephrin" };

    void add_unique(std::vector<std::filesystem::path>& list, std::filesystem::path path)
    {
        path = path.lexically_normal();
        if (path.has_filename() == false && path != path.root_path())
            path = path.parent_path();
        if (std::find(list.begin(), list.end(), path) == list.end())
            list.push_back(std::move(path));
    }

    // The path, when it exists, and where it leads when a link on its way leads
    // elsewhere. A path that is not there needs no rule: nothing below a folder the
    // command may not write can appear there meanwhile by its doing.
    void add_with_real_form(std::vector<std::filesystem::path>& list, std::filesystem::path const& path)
    {
        struct stat status { };
        if (::lstat(path.c_str(), &status) != 0)
            return;
        add_unique(list, path);
        char real[PATH_MAX];
        if (::realpath(path.c_str(), real))
            add_unique(list, real);
    }

    std::vector<std::string> strings_of(Json const& value)
    {
        std::vector<std::string> texts;
        for (auto const& item : value) {
            if (item.is_string())
                texts.push_back(item.get<std::string>());
        }
        return texts;
    }

} // namespace

std::vector<std::string_view> const& private_home_entries()
{
    static std::vector<std::string_view> const entries = {
        // Keys and signing.
        ".ssh",
        ".gnupg",
        ".pki",
        // Cloud and cluster credentials.
        ".aws",
        ".azure",
        ".config/gcloud",
        ".kube",
        ".docker",
        ".config/gh",
        ".config/hub",
        ".terraform.d",
        ".vault-token",
        ".config/op",
        ".config/rclone",
        // Tokens that package tools and git keep.
        ".netrc",
        ".git-credentials",
        ".config/git/credentials",
        ".npmrc",
        ".pypirc",
        ".cargo/credentials",
        ".cargo/credentials.toml",
        ".gem/credentials",
        ".m2/settings-security.xml",
        ".gradle/gradle.properties",
        // Password stores and keyrings.
        ".password-store",
        ".local/share/keyrings",
        ".local/share/kwalletd",
        ".config/keepassxc",
        // Browser and mail profiles, and their caches.
        ".mozilla",
        ".thunderbird",
        ".config/google-chrome",
        ".config/chromium",
        ".config/BraveSoftware",
        ".config/microsoft-edge",
        ".config/vivaldi",
        ".config/opera",
        ".cache/mozilla",
        ".cache/google-chrome",
        ".cache/chromium",
        ".cache/BraveSoftware",
        ".cache/microsoft-edge",
        ".cache/vivaldi",
        ".var/app",
    };
    return entries;
}

std::vector<std::string_view> const& default_tool_caches()
{
    static std::vector<std::string_view> const caches
        = { ".cache", ".npm", ".cargo/registry", ".m2", ".gradle", "go/pkg" };
    return caches;
}

SandboxSettings read_sandbox_settings()
{
    SandboxSettings settings;
    for (auto cache : default_tool_caches())
        settings.tool_caches.push_back("~/" + std::string(cache));
    for (auto const& folder : agent_config_dir()) {
        auto text = read_file_at_most(folder / "settings.json", SETTINGS_LIMIT);
        if (!text)
            continue;
        auto parsed = json::parse_text(*text);
        if (!parsed || !parsed->is_object())
            continue;
        auto section = parsed->find("commandSandbox");
        if (section == parsed->end() || !section->is_object())
            continue;
        if (auto caches = section->find("toolCaches"); caches != section->end() && caches->is_array())
            settings.tool_caches = strings_of(*caches);
        if (auto denied = section->find("deniedReads"); denied != section->end() && denied->is_array())
            settings.denied_reads = strings_of(*denied);
        if (auto loopback = section->find("loopbackServers"); loopback != section->end() && loopback->is_boolean()) {
            settings.loopback_servers = loopback->get<bool>();
            settings.loopback_servers_set = true;
        }
        if (auto ask = section->find("askEveryCommand"); ask != section->end() && ask->is_boolean())
            settings.ask_every_command = ask->get<bool>();
        break;
    }
    return settings;
}

std::optional<std::filesystem::path> expand_home_path(std::string_view text, std::filesystem::path const& home)
{
    if (text.empty())
        return std::nullopt;
    if (text == "~")
        return home;
    if (text.starts_with("~/"))
        return (home / text.substr(2)).lexically_normal();
    std::filesystem::path path(text);
    if (path.is_relative())
        return (home / path).lexically_normal();
    return path.lexically_normal();
}

std::vector<std::filesystem::path> denied_read_paths(SandboxSettings const& settings, std::filesystem::path const& home)
{
    std::vector<std::filesystem::path> denied;
    for (auto entry : private_home_entries())
        add_with_real_form(denied, home / entry);
    for (auto entry : PROGRAM_HOME_ENTRIES)
        add_with_real_form(denied, home / entry);
    for (auto const& base : { paths::config_dir(), paths::data_dir(), paths::cache_dir(), paths::state_dir() })
        add_with_real_form(denied, base / PROGRAM_IDENTIFIER);
    for (auto const& folder : agent_config_dir())
        add_with_real_form(denied, folder);
    add_with_real_form(denied, harness_dir());
    if (auto config = agent_runtime_settings_get().config_dir)
        add_with_real_form(denied, *config);
    if (auto ssh = agent_runtime_settings_get().ssh_config_file)
        add_with_real_form(denied, *ssh);
    for (auto const& text : settings.denied_reads) {
        if (auto path = expand_home_path(text, home))
            add_with_real_form(denied, *path);
    }
    return denied;
}

std::vector<std::filesystem::path> tool_cache_paths(SandboxSettings const& settings, std::filesystem::path const& home)
{
    std::vector<std::filesystem::path> caches;
    for (auto const& text : settings.tool_caches) {
        auto path = expand_home_path(text, home);
        if (!path)
            continue;
        std::error_code error;
        auto real = std::filesystem::canonical(*path, error);
        if (!error && std::filesystem::is_directory(real, error))
            add_unique(caches, real);
    }
    return caches;
}

} // namespace zephrin::agent::sandbox
