#pragma once

#include "agent/runtime/host_command.h"
#include "base/json/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The SSH servers the user configured in the app, as the agent reads them from
// "ssh.json". The list is never cached: every reader reads the file again, so a change
// is seen at the next read. Plain functions over the disk and the environment; any
// thread may call them, and none fails: a file that cannot be used counts as none.
namespace zephrin::agent {

struct SshServer {
    // The display name the model picks the server by; not blank.
    std::string name {};
    // Not blank; stored as written.
    std::string host {};
    std::optional<std::string> port {};
    // A second identifier that selects the server; may be empty and still present.
    std::optional<std::string> id {};
    std::optional<std::string> user {};
    std::optional<std::string> identity_file {};
    // A secret: it only ever goes into the private password file of one run, never into
    // a text, a label, a log line, an argument or a variable.
    std::optional<std::string> password {};
    std::optional<std::string> notes {};
};

// Where "ssh.json" may be, preferred first; never empty. The host's settings (the file,
// then the configuration folder), then TAVO_SSH_CONFIG, then TAVO_CONFIG_DIR, each alone
// when set; otherwise the edition folders below the home folder.
std::vector<std::filesystem::path> ssh_config_paths();

// The servers of the first candidate that is a readable UTF-8 JSON file holding an
// array, or an object whose "servers" is one; entries that are no server are left out.
// Empty when no candidate is usable.
std::vector<SshServer> ssh_load_servers(std::vector<std::filesystem::path> const& candidates);

// The loader of the ssh_run tool: the given candidates, or the default ones.
std::vector<SshServer> ssh_tool_servers(std::optional<std::vector<std::filesystem::path>> const& candidates);

// One entry; nothing when it is not an object or lacks a usable name or host.
std::optional<SshServer> read_ssh_server(Json const& value);

// "name (user@host:port)".
std::string ssh_server_label(SshServer const&);

// "- {label}", with " — {notes}" when there are notes, one per server.
std::vector<std::string> collect_ssh_server_labels(std::vector<SshServer> const&);

// The servers for the system text under a fixed header; empty for no servers.
std::string ssh_servers_summary(std::vector<SshServer> const&);

// The program ssh starts to answer its password prompt: the host's setting, else
// TAVO_SSH_ASKPASS_EXECUTABLE, else the empty text. The program's own executable is no
// fallback: it has no prompt mode, and ssh starting it would open a second copy of the
// desktop program.
std::string askpass_program_path();

// The pairs without TAVO_SSH_PASSWORD_FILE, TAVO_SSH_PASSWORD and TAVO_SSH_ASKPASS, so no
// inherited secret or prompt switch reaches ssh.
EnvironmentPairs drop_ssh_secret_env(EnvironmentPairs pairs);

} // namespace zephrin::agent
