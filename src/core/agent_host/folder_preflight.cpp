#include "core/agent_host/folder_preflight.h"

#include "agent/runtime/host_command.h"
#include "agent/tools/shell_tool.h"
#include "agent/tools/workspace_guard.h"
#include "base/process.h"
#include "base/strict_json.h"
#include "base/uuid.h"
#include "core/agent_host/agent_executable.h"
#include "core/agent_host/local_server.h"

#include <algorithm>
#include <fmt/format.h>

namespace zephrin::agent_host {

namespace {

    // Results report the platform the program really runs on.
    constexpr char const PLATFORM[] = "linux";

    records::PreflightResult result(std::string const& cwd, bool available, bool readable, bool writable,
        records::FolderAccessState reason, std::optional<std::string> message)
    {
        return { true, available, readable, writable, PLATFORM, cwd, reason, std::move(message) };
    }

    records::PreflightResult from_access(std::string const& cwd, bool readable, bool writable)
    {
        using enum records::FolderAccessState;
        if (!readable)
            return result(cwd, true, false, writable, ReadDenied, READ_DENIED_TEXT);
        if (!writable)
            return result(cwd, true, true, false, WriteDenied, WRITE_DENIED_TEXT);
        return result(cwd, true, true, true, Ready, std::nullopt);
    }

    std::string single_quoted(std::string const& name) { return "'" + name + "'"; }
    std::string double_quoted(std::string const& name) { return "\"" + name + "\""; }

} // namespace

std::string shell_probe_name()
{
    auto uuid = random_uuid_v4();
    std::erase(uuid, '-');
    return ".tavo-shell-check-" + uuid;
}

std::vector<std::string> shell_probe_arguments(agent::ShellKind kind, std::string const& name)
{
    switch (kind) {
    case agent::ShellKind::Bash:
        return { "-c", "touch " + single_quoted(name) + " && rm -f " + single_quoted(name) };
    case agent::ShellKind::PowerShell:
        return { "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
            "$ErrorActionPreference='Stop'; New-Item -ItemType File -Path " + single_quoted(name)
                + " | Out-Null; Remove-Item -LiteralPath " + single_quoted(name) };
    case agent::ShellKind::Cmd:
        return { "/d", "/c", "type nul > " + double_quoted(name) + " && del " + double_quoted(name) };
    }
    return {};
}

bool shell_write_probe(
    std::filesystem::path const& folder, agent::PreferredShell const& shell, std::chrono::milliseconds limit)
{
    auto name = shell_probe_name();
    process::RunOptions options;
    options.spawn = agent::host_command(
        shell.program, shell_probe_arguments(shell.kind, name), folder, agent::shell_child_environment());
    options.timeout = limit;
    options.kill_grace = std::chrono::milliseconds(500);
    options.stdout_limit = 64 * 1024;
    options.stderr_limit = 64 * 1024;
    auto output = process::run(options);
    if (!output)
        return false;
    // The script normally removed it; a shell that was killed or failed half way may not.
    std::error_code ignored;
    std::filesystem::remove(folder / name, ignored);
    return output->ending == process::Output::Ending::Completed && output->status.success();
}

records::PreflightResult agent_host_preflight(std::string const& cwd)
{
    if (agent::workspace_outside_sandbox_home(cwd))
        return result(cwd, true, false, false, records::FolderAccessState::OutsideHome, SANDBOX_TEXT);
    auto access = agent::folder_access_probe(cwd);
    if (!access.readable || !access.writable)
        return from_access(cwd, access.readable, false);
    return from_access(cwd, true, shell_write_probe(cwd, agent::preferred_shell()));
}

records::PreflightResult preflight_from_answer(std::string const& cwd, std::string_view output)
{
    // The strict reader bounds the nesting a misbehaving executable could send.
    auto parsed = json::parse_text(output, json::DuplicateMembers::KeepLater);
    if (!parsed)
        return result(cwd, true, false, false, records::FolderAccessState::CheckFailed, INVALID_ANSWER_TEXT);
    Json const& answer = *parsed;
    auto flag = [&](char const* key) {
        if (!answer.is_object())
            return false;
        auto found = answer.find(key);
        return found != answer.end() && found->is_boolean() && found->get<bool>();
    };
    return from_access(cwd, flag("readable"), flag("writable"));
}

records::PreflightResult agent_preflight(std::optional<std::filesystem::path> const& resource_folder,
    std::string const& cwd, std::chrono::milliseconds limit)
{
    using enum records::FolderAccessState;
    auto executable = locate_agent_executable(resource_folder);
    if (!executable)
        return result(cwd, false, false, false, RuntimeUnavailable, MISSING_RUNTIME_TEXT);
    auto failed = [&](std::string_view why) {
        return result(cwd, true, false, false, CheckFailed,
            fmt::format("Impossibile verificare i permessi di {}: {}", ASSISTANT_NAME, why));
    };
    process::RunOptions options;
    options.spawn.program = executable->string();
    options.spawn.arguments = { "--filesystem-preflight", "--cwd", cwd };
    options.stdout_limit = 1024 * 1024;
    options.stderr_limit = 64 * 1024;
    options.timeout = limit;
    options.kill_grace = std::chrono::milliseconds(500);
    auto output = process::run(options);
    if (!output)
        return failed(output.error().message);
    if (output->ending != process::Output::Ending::Completed)
        return failed(fmt::format("nessuna risposta entro {} secondi", limit.count() / 1000));
    return preflight_from_answer(cwd, output->stdout_text);
}

} // namespace zephrin::agent_host
