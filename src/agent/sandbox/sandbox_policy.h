#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the kernel sandbox of the agent's commands lets them touch: the folders they may
// write, the folders no command reads, and the user's settings that widen or loosen it.
// The lists live here and nowhere else; docs/agent-shell.md shows them.
namespace zephrin::agent::sandbox {

// The user's credential and private folders (and files), below the home folder, that no
// command reads, whatever the settings open: keys, tokens, password stores, keyrings,
// histories and browser profiles.
std::vector<std::string_view> const& private_home_entries();

// What stays readable, below the home folder, of the entries that are closed by default
// (the home's hidden entries and the XDG configuration, data and state folders): git's
// configuration, the caches and toolchains builds use, and package managers'
// configuration that holds no credential.
std::vector<std::string_view> const& home_reads_for_builds();

// The tool caches a build writes to, below the home folder, unless the settings name
// others: "~/.cache", "~/.npm", "~/.cargo/registry", "~/.m2", "~/.gradle", "~/go/pkg".
std::vector<std::string_view> const& default_tool_caches();

// The entries of those caches, below the home folder, that a later run of the user's
// executes or reads as its configuration: never writable, whatever cache holds them.
std::vector<std::string_view> const& cache_entries_that_run();

// The "commandSandbox" object of "settings.json" in the agent's configuration folder:
//   "toolCaches": [paths]        replaces the default caches ("~/" is the home folder)
//   "allowedReads": [paths]      opened besides what builds need, of what is closed by
//                                default
//   "deniedReads": [paths]       added to the private folders
//   "loopbackServers": bool      commands reach the user's own loopback servers through
//                                the proxy unasked, and directly on the ports they
//                                listen on; off, loopback is asked like any host and no
//                                port is open. On by default
//   "loopbackNames": [names]     with loopbackServers on, names (beside "localhost")
//                                that may resolve to this machine or a local network;
//                                every other name that does is refused by the proxy
//   "askEveryCommand": bool      where the kernel offers no sandbox, every command is
//                                asked, with no "always"; on by default
struct SandboxSettings {
    std::vector<std::string> tool_caches;
    std::vector<std::string> allowed_reads;
    std::vector<std::string> denied_reads;
    bool loopback_servers = true;
    std::vector<std::string> loopback_names;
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

// Every path no command reads that exists, absolute: each entry of the closed folders
// that is neither open nor on the way to an open one (what builds need, the allowed
// reads, the tool caches and `also_open`, the folders a command writes in, given by
// their real paths), then the
// private folders, the program's own configuration, grants, sessions and data, and the
// denied reads whether open or not. Each also in its real form when a link leads there.
std::vector<std::filesystem::path> denied_read_paths(SandboxSettings const&, std::filesystem::path const& home,
    std::vector<std::filesystem::path> const& also_open = {});

// The tool caches that exist, absolute and real, as folders a command may write in: a
// cache that holds an entry of cache_entries_that_run() (or would, once made) is given
// entry by entry around it.
std::vector<std::filesystem::path> tool_cache_paths(SandboxSettings const&, std::filesystem::path const& home);

// What the walks above take besides the file system, in one text: the settings, the home
// and the folders the environment and the runtime settings name. Two walks with the same
// text and the same files find the same paths.
std::string walk_inputs(SandboxSettings const&, std::filesystem::path const& home);

} // namespace zephrin::agent::sandbox
