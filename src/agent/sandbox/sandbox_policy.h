#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the kernel sandbox of the agent's commands lets them touch: the folders they may
// write, the folders no command reads, and the user's settings that widen or loosen it.
// The lists live here and nowhere else; the README shows them.
namespace zephrin::agent::sandbox {

// The user's credential and private folders (and files), below the home folder, that no
// command reads: keys, tokens, password stores, keyrings and browser profiles.
std::vector<std::string_view> const& private_home_entries();

// The tool caches a build writes to, below the home folder, unless the settings name
// others: "~/.cache", "~/.npm", "~/.cargo/registry", "~/.m2", "~/.gradle", "~/go/pkg".
std::vector<std::string_view> const& default_tool_caches();

// The "commandSandbox" object of "settings.json" in the agent's configuration folder:
//   "toolCaches": [paths]        replaces the default caches ("~/" is the home folder)
//   "deniedReads": [paths]       added to the private folders
//   "loopbackServers": bool      commands reach the user's own loopback servers through
//                                the proxy unasked, and directly on the ports they
//                                listen on; off, loopback is asked like any host and no
//                                port is open. On by default
//   "askEveryCommand": bool      where the kernel offers no sandbox, every command is
//                                asked, with no "always"; on by default
struct SandboxSettings {
    std::vector<std::string> tool_caches;
    std::vector<std::string> denied_reads;
    bool loopback_servers = true;
    // Whether settings.json says so itself: where commands have no network namespace of
    // their own, loopback servers are reached only when the user asked for it.
    bool loopback_servers_set = false;
    bool ask_every_command = true;
};

// The settings from the first configuration folder whose "settings.json" holds a
// "commandSandbox" object; the defaults otherwise. Never fails: a member of the wrong
// type keeps its default.
SandboxSettings read_sandbox_settings();

// A path of the settings or the lists made absolute: "~" and "~/..." below `home`, a
// relative path below `home` too; none for an empty text.
std::optional<std::filesystem::path> expand_home_path(std::string_view, std::filesystem::path const& home);

// Every path no command reads that exists, absolute: the private folders, the program's
// own configuration, grants, sessions and data, and the settings' additions. Each also in
// its real form when a link leads there.
std::vector<std::filesystem::path> denied_read_paths(SandboxSettings const&, std::filesystem::path const& home);

// The tool caches that exist, absolute and real.
std::vector<std::filesystem::path> tool_cache_paths(SandboxSettings const&, std::filesystem::path const& home);

} // namespace zephrin::agent::sandbox
