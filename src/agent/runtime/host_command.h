#pragma once

#include "base/process/process.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// How the agent's tools meet the machine: where their children's files go and how a
// child is prepared, either directly or, inside a Flatpak sandbox (FLATPAK_ID set, to
// any value), through the sandbox's bridge to the host.
namespace zephrin::agent {

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// This process's environment of the moment, in its order, read under the environment
// lock; an entry without "=" is left out.
EnvironmentPairs current_environment_pairs();

struct ChildEnv {
    // Taken from the program's own environment; the caller chooses which.
    EnvironmentPairs inherited;
    // Must reach the child in every case, also through the sandbox bridge.
    EnvironmentPairs forwarded;
};

// Where tools put files their children need: the system's temporary folder, or inside
// a sandbox "tavo-tmp" in the cache folder, which the host side can see too.
std::filesystem::path tool_temp_dir();

// A child ready to start, standard input from /dev/null and both outputs to pipes, that
// neither it nor anything it starts gains rights through a set-user-id program or a file's
// capabilities (Privileges::NoNewPrivileges): a command asking for administrator rights
// fails in the kernel, whatever launcher wraps it. The sandbox form's host child is made
// by the sandbox's own service, which this does not reach. The plain form runs the program in `folder` with an
// environment of exactly the given pairs; the sandbox form runs "flatpak-spawn --host" with the folder and the
// forwarded pairs as its options.
process::SpawnOptions host_command(
    std::string program, std::vector<std::string> arguments, std::filesystem::path const& folder, ChildEnv const&);

struct FolderAccess {
    bool readable = false;
    bool writable = false;
};

// Whether the folder can be listed and a new file made in it (the probe file is removed
// again). Blocking: run it on the blocking pool.
FolderAccess folder_access_probe(std::filesystem::path const& folder);

} // namespace zephrin::agent
