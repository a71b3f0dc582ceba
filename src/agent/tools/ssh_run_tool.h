#pragma once

#include "agent/tools/agent_tool.h"
#include "agent/tools/ssh_servers.h"
#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The tool "ssh_run": one shell command on one of the SSH servers the user configured in
// the app, through the system's ssh client, never interactively: by key in batch mode,
// or by the configured password handed over through the password-prompt program. The
// model names the server by its display name; the tool also takes its id and loose forms
// of the name. Every call reads the server list again.
namespace zephrin::agent {

inline constexpr double SSH_DEFAULT_TIMEOUT_MS = 120000;
inline constexpr double SSH_MAXIMUM_TIMEOUT_MS = 600000;

struct ServerResolution {
    std::optional<SshServer> server;
    // The servers that matched loosely when none was chosen.
    std::vector<SshServer> candidates;
};

// Exact pass (trimmed, lower-cased name, or lower-cased id), then the loose pass, which
// chooses only when exactly one server matches.
ServerResolution ssh_resolve_server(std::vector<SshServer> const& servers, std::string_view alias);

// Lower-cased, NFKD, only a-z and 0-9 kept, every other run between two kept characters
// one blank: "Prod_DB (EU)" becomes "prod db eu".
std::string normalize_server_alias(std::string_view text);

// Whether the normalized alias names the server loosely: its normalized host, a word of
// its normalized name, the name's first or last words, or (three characters or more)
// any part of it.
bool server_alias_matches(std::string_view alias, SshServer const&);

// The ssh arguments of a run: options, "--", the destination and the command as one
// argument. Fails when the host or user begins with "-".
[[nodiscard]] ErrorOr<std::vector<std::string>> ssh_command_args(SshServer const&, std::string const& command);

// Holds only the optional list of "ssh.json" paths; any thread may call it. Reading the
// list and writing the password file are short blocking-pool work; ssh itself is awaited
// on the runtime, holding no thread while it runs.
class SshRunTool final : public AgentTool {
public:
    explicit SshRunTool(std::optional<std::vector<std::filesystem::path>> config_paths = std::nullopt)
        : m_config_paths(std::move(config_paths))
    {
    }

    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    bool is_read_only() const override { return false; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override;
    Task<ToolOutput> run(std::shared_ptr<Json const> arguments, std::shared_ptr<ToolContext> context) const override;

private:
    std::optional<std::vector<std::filesystem::path>> m_config_paths;
};

} // namespace zephrin::agent
