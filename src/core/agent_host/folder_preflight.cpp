/*
 * Settles whether the assistant can read and change a work folder, and gives the answer as one
 * record. For the in-process host a native check comes first and ends the matter when it finds a
 * refusal; a folder that passes goes on to a shell that creates and deletes a file there. For the
 * assistant executable, a child run prints JSON, from which two flags are read. Both paths turn
 * their flags into a state and a text through the same function.
 */
#include "core/agent_host/folder_preflight.h"

#include "agent/runtime/host_command.h"
#include "agent/tools/shell_tool.h"
#include "agent/tools/workspace_guard.h"
#include "base/json/strict_json.h"
#include "base/process/process.h"
#include "base/process/process_task.h"
#include "base/text/uuid.h"
#include "core/agent_host/agent_executable.h"
#include "core/agent_host/local_server.h"

#include <algorithm>
#include <fmt/format.h>
#include <variant>

namespace zephrin::agent_host {

namespace {

    // Results report the platform the program really runs on.
    constexpr char const PLATFORM[] = "linux";

    // The first member is true on every answer, refusals and failed checks included; the outcome
    // is in the three flags and the reason.
    records::PreflightResult result(std::string const& cwd, bool available, bool readable, bool writable,
        records::FolderAccessState reason, std::optional<std::string> message)
    {
        return { true, available, readable, writable, PLATFORM, cwd, reason, std::move(message) };
    }

    // A read denial hides a write denial: readable false with writable true gives ReadDenied, with
    // the writable flag passed on as true.
    records::PreflightResult from_access(std::string const& cwd, bool readable, bool writable)
    {
        using enum records::FolderAccessState;
        if (!readable)
            return result(cwd, true, false, writable, ReadDenied, READ_DENIED_TEXT);
        if (!writable)
            return result(cwd, true, true, false, WriteDenied, WRITE_DENIED_TEXT);
        return result(cwd, true, true, true, Ready, std::nullopt);
    }

    // Quotes are added without escaping, so the name must hold none itself; shell_probe_name gives
    // only letters, digits, hyphens and a dot.
    std::string single_quoted(std::string const& name) { return "'" + name + "'"; }
    std::string double_quoted(std::string const& name) { return "\"" + name + "\""; }

} // namespace

std::string shell_probe_name()
{
    // A fresh name for each probe keeps overlapping probes of one folder from deleting each
    // other's file. Dropping the four hyphens turns the 36 characters of the UUID into 32 digits.
    auto uuid = random_uuid_v4();
    std::erase(uuid, '-');
    return ".tavo-shell-check-" + uuid;
}

std::vector<std::string> shell_probe_arguments(agent::ShellKind kind, std::string const& name)
{
    switch (kind) {
    case agent::ShellKind::Bash:
        // The && makes the exit code speak for both steps: a failed touch skips the rm and leaves
        // a non-zero code.
        return { "-c", "touch " + single_quoted(name) + " && rm -f " + single_quoted(name) };
    case agent::ShellKind::PowerShell:
        // With 'Stop' a failed New-Item ends the script with a failure code; by default PowerShell
        // would report the error and go on to the next command.
        return { "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
            "$ErrorActionPreference='Stop'; New-Item -ItemType File -Path " + single_quoted(name)
                + " | Out-Null; Remove-Item -LiteralPath " + single_quoted(name) };
    case agent::ShellKind::Cmd:
        // Double quotes here, since cmd takes single quotes as part of the name. Copying the empty
        // nul device creates a file of zero bytes.
        return { "/d", "/c", "type nul > " + double_quoted(name) + " && del " + double_quoted(name) };
    }
    return {};
}

namespace {

    process::RunOptions probe_options(std::filesystem::path const& folder, agent::PreferredShell const& shell,
        std::string const& name, std::chrono::milliseconds limit)
    {
        process::RunOptions options;
        options.spawn = agent::host_command(
            shell.program, shell_probe_arguments(shell.kind, name), folder, agent::shell_child_environment());
        options.timeout = limit;
        options.kill_grace = std::chrono::milliseconds(500);
        // The verdict reads the ending and the exit status, not the text, so small limits on both
        // streams are enough.
        options.stdout_limit = 64 * 1024;
        options.stderr_limit = 64 * 1024;
        return options;
    }

    bool probe_passed(
        ErrorOr<process::Output> const& output, std::filesystem::path const& folder, std::string const& name)
    {
        if (!output)
            return false;
        // The script normally removed it; a shell that was killed or failed half way may not.
        std::error_code ignored;
        // A file that is already gone is no error, and a failed removal does not change the
        // verdict.
        std::filesystem::remove(folder / name, ignored);
        // Both tests are needed: a shell stopped at the time limit has not completed, whatever its
        // status says.
        return output->ending == process::Output::Ending::Completed && output->status.success();
    }

} // namespace

// The folder and the shell are taken by value because the task outlives the call that made it; the
// runtime is only referenced and must live until the task ends.
Task<bool> shell_write_probe(
    Runtime& runtime, std::filesystem::path folder, agent::PreferredShell shell, std::chrono::milliseconds limit)
{
    auto name = shell_probe_name();
    auto output = co_await process::run_to_exit(runtime, probe_options(folder, shell, name, limit));
    co_return probe_passed(output, folder, name);
}

namespace {

    // The answer that needs no shell: outside the sandbox's home, or a folder the
    // program itself cannot read or change.
    std::optional<records::PreflightResult> native_preflight(std::string const& cwd)
    {
        // Tested before the access probe, so a folder outside the sandbox's home gets its own text
        // and not that of a plain read denial.
        if (agent::workspace_outside_sandbox_home(cwd))
            return result(cwd, true, false, false, records::FolderAccessState::OutsideHome, SANDBOX_TEXT);
        auto access = agent::folder_access_probe(cwd);
        // Writable is passed as false on both refusals, so an unreadable folder is reported as not
        // writable even when the probe found it writable.
        if (!access.readable || !access.writable)
            return from_access(cwd, access.readable, false);
        // An empty result is no approval yet: the caller goes on to the shell probe.
        return std::nullopt;
    }

} // namespace

Task<records::PreflightResult> agent_host_preflight(Runtime& runtime, std::string cwd)
{
    if (auto answer = native_preflight(cwd))
        co_return std::move(*answer);
    bool const writable = co_await shell_write_probe(runtime, cwd, agent::preferred_shell(), SHELL_PROBE_LIMIT);
    // The native check has already shown that the folder can be read. A shell that fails or
    // outlasts its limit therefore comes out as WriteDenied.
    co_return from_access(cwd, true, writable);
}

// Text that does not parse gives CheckFailed; whatever parses is judged by its flags. For example
// {"readable":true} lacks the other flag and gives WriteDenied, while [] gives ReadDenied.
records::PreflightResult preflight_from_answer(std::string const& cwd, std::string_view output)
{
    // The strict reader bounds the nesting a misbehaving executable could send.
    auto parsed = json::parse_text(output, json::DuplicateMembers::KeepLater);
    if (!parsed)
        return result(cwd, true, false, false, records::FolderAccessState::CheckFailed, INVALID_ANSWER_TEXT);
    Json const& answer = *parsed;
    // A flag counts only as a JSON true: a missing member, the text "true" or the number 1 reads
    // as false. The object test comes first because an array or a number parses too.
    auto flag = [&](char const* key) {
        if (!answer.is_object())
            return false;
        auto found = answer.find(key);
        return found != answer.end() && found->is_boolean() && found->get<bool>();
    };
    return from_access(cwd, flag("readable"), flag("writable"));
}

namespace {

    // The executable's run, or the answer when there is no executable.
    std::variant<process::RunOptions, records::PreflightResult> executable_check(
        std::optional<std::filesystem::path> const& resource_folder, std::string const& cwd,
        std::chrono::milliseconds limit)
    {
        auto executable = locate_agent_executable(resource_folder);
        // The one case that reports the runtime as not available; no child is started for it.
        if (!executable)
            return result(
                cwd, false, false, false, records::FolderAccessState::RuntimeUnavailable, MISSING_RUNTIME_TEXT);
        process::RunOptions options;
        options.spawn.program = executable->string();
        options.spawn.arguments = { "--filesystem-preflight", "--cwd", cwd };
        // Standard output carries the answer, so it gets 1 MiB against 64 KiB for the error
        // stream.
        options.stdout_limit = 1024 * 1024;
        options.stderr_limit = 64 * 1024;
        options.timeout = limit;
        options.kill_grace = std::chrono::milliseconds(500);
        return options;
    }

    // Looks in turn at a run that gave an error, a run that did not complete, and the text of a
    // completed one. The exit code plays no part.
    records::PreflightResult executable_answer(
        ErrorOr<process::Output> const& output, std::string const& cwd, std::chrono::milliseconds limit)
    {
        auto failed = [&](std::string_view why) {
            return result(cwd, true, false, false, records::FolderAccessState::CheckFailed,
                fmt::format("Impossibile verificare i permessi di {}: {}", ASSISTANT_NAME, why));
        };
        if (!output)
            return failed(output.error().message);
        // Whole seconds, rounded down: a limit of 60000 ms reads as 60 and one of 1500 ms as 1.
        if (output->ending != process::Output::Ending::Completed)
            return failed(fmt::format("nessuna risposta entro {} secondi", limit.count() / 1000));
        return preflight_from_answer(cwd, output->stdout_text);
    }

} // namespace

Task<records::PreflightResult> agent_preflight(Runtime& runtime, std::optional<std::filesystem::path> resource_folder,
    std::string cwd, std::chrono::milliseconds limit)
{
    auto check = executable_check(resource_folder, cwd, limit);
    if (auto* answer = std::get_if<records::PreflightResult>(&check))
        co_return std::move(*answer);
    // The variant holds the run options for certain here, since its other alternative has just
    // been returned.
    auto output = co_await process::run_to_exit(runtime, std::move(std::get<process::RunOptions>(check)));
    co_return executable_answer(output, cwd, limit);
}

} // namespace zephrin::agent_host
