#include "agent/tools/shell_tool.h"

#include "base/process/process_task.h"

#include "agent/consent/read_only_commands.h"
#include "agent/git/git_program_settings.h"
#include "agent/sandbox/command_sandbox.h"
#include "agent/text/text.h"
#include "agent/tools/file_access.h"
#include "agent/tools/workspace_guard.h"
#include "base/files/fd.h"
#include "base/process/git_read_only.h"
#include "base/process/process.h"
#include "base/text/unicode.h"
#include "base/text/uuid.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <unistd.h>
#include <variant>

namespace zephrin::agent {

namespace {

    constexpr std::string_view LOCAL_AGENT_VARIABLE = "TAVO_LOCAL_AGENT";

    // Enough for the toolchains and shells to work, without the tokens and keys a
    // user's environment tends to carry.
    constexpr std::array<std::string_view, 55> PASSTHROUGH_NAMES = {
        "PATH",
        "HOME",
        "USER",
        "LOGNAME",
        "SHELL",
        "TMPDIR",
        "TMP",
        "TEMP",
        "SYSTEMROOT",
        "WINDIR",
        "COMSPEC",
        "PATHEXT",
        "USERPROFILE",
        "APPDATA",
        "LOCALAPPDATA",
        "PROGRAMDATA",
        "PROGRAMFILES",
        "PROGRAMFILES(X86)",
        "COMMONPROGRAMFILES",
        "PSMODULEPATH",
        "SYSTEMDRIVE",
        "HOMEDRIVE",
        "HOMEPATH",
        "USERNAME",
        "PROCESSOR_ARCHITECTURE",
        "NUMBER_OF_PROCESSORS",
        "LANG",
        "TERM",
        "COLORTERM",
        "NO_COLOR",
        "CI",
        "CARGO_HOME",
        "RUSTUP_HOME",
        "GOROOT",
        "GOPATH",
        "JAVA_HOME",
        "GRADLE_HOME",
        "MAVEN_HOME",
        "M2_HOME",
        "NVM_DIR",
        "NVM_BIN",
        "NODE_PATH",
        "PNPM_HOME",
        "BUN_INSTALL",
        "VIRTUAL_ENV",
        "CONDA_PREFIX",
        "SDKMAN_DIR",
        "DOTNET_ROOT",
        "ANDROID_HOME",
        "ANDROID_SDK_ROOT",
        "CC",
        "CXX",
        "AR",
        "CMAKE_PREFIX_PATH",
        "PKG_CONFIG_PATH",
    };

    std::string_view script_file_name(ShellKind kind)
    {
        switch (kind) {
        case ShellKind::Bash:
            return "run.sh";
        case ShellKind::PowerShell:
            return "run.ps1";
        case ShellKind::Cmd:
            return "run.cmd";
        }
        VERIFY_NOT_REACHED();
    }

    std::string uuid_hex()
    {
        auto uuid = random_uuid_v4();
        std::erase(uuid, '-');
        return uuid;
    }

    // The text of a failed staging step as the system words it.
    std::string staging_error_text(Error const& error)
    {
        return error.os_error ? os_error_text(error.os_error) : error.message;
    }

    // The folder a script printed behind the last marker, and the output before it.
    struct MarkerSplit {
        std::string output;
        std::optional<std::string> folder;
    };

    MarkerSplit split_marker(std::string const& stdout_text)
    {
        auto at = stdout_text.rfind(WORKING_FOLDER_MARKER);
        if (at == std::string::npos)
            return { stdout_text, std::nullopt };
        std::string before = stdout_text.substr(0, at);
        if (before.ends_with('\n'))
            before.pop_back();
        auto folder = trim(std::string_view(stdout_text).substr(at + WORKING_FOLDER_MARKER.size()));
        return { std::move(before), std::string(folder) };
    }

    bool names_existing_entry(std::string const& folder)
    {
        if (folder.find('\0') != std::string::npos)
            return false;
        std::error_code error;
        return std::filesystem::exists(folder, error);
    }

} // namespace

std::string shell_tool_description(PreferredShell const& shell)
{
    std::string guidance;
    switch (shell.kind) {
    case ShellKind::Bash:
        guidance = fmt::format(
            "Commands run in {} on Linux: write POSIX syntax (ls, rm -rf, grep), not PowerShell and not cmd.",
            shell_stem(shell.program));
        break;
    case ShellKind::PowerShell:
        guidance = fmt::format(
            "Commands run in {} on Linux: write PowerShell syntax (Get-ChildItem, Remove-Item -Recurse -Force, "
            "Copy-Item, $env:PATH, Select-String), NOT bash (ls, rm -rf, grep) and NOT cmd (dir, set). Do not prefix "
            "commands with pwsh or cmd — you are already inside PowerShell.",
            shell.is_pwsh ? "PowerShell 7" : "Windows PowerShell");
        break;
    case ShellKind::Cmd:
        guidance = "Commands run in cmd: write cmd syntax (dir, copy, set, %PATH%), not bash and not PowerShell.";
        break;
    }
    return fmt::format("Run a shell command on the user machine. {} The working directory persists between calls "
                       "(use `cd` freely). Output is truncated when very long. Prefer the dedicated file tools "
                       "(read_file, write_file, edit_file, grep, glob) over cat/sed/echo/find for file work.",
        guidance);
}

std::string build_shell_script(std::string_view command, ShellKind kind)
{
    switch (kind) {
    case ShellKind::Bash:
        // "pwd -W" gives the Windows form under Git Bash; elsewhere it fails quietly. An
        // EXIT trap keeps the command's exit code as the script's.
        return fmt::format(
            "trap 'printf \"\\n{}%s\" \"$(pwd -W 2>/dev/null || pwd)\"' EXIT\n{}", WORKING_FOLDER_MARKER, command);
    case ShellKind::PowerShell:
        return fmt::format("$ProgressPreference = 'SilentlyContinue'\n"
                           "$env:NO_COLOR = '1'\n"
                           "$ErrorView = 'NormalView'\n"
                           "if ($null -ne $PSStyle) {{ $PSStyle.OutputRendering = 'PlainText'; "
                           "$PSStyle.Formatting.Error = ''; $PSStyle.Formatting.ErrorAccent = '' }}\n"
                           "try {{ [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 }} catch {{}}\n"
                           "{}\n"
                           "$__tavo_ok = $?\n"
                           "$__tavo_rc = if (-not $__tavo_ok) {{ if ($LASTEXITCODE) {{ $LASTEXITCODE }} else {{ 1 }} "
                           "}} elseif ($null -ne $LASTEXITCODE) {{ $LASTEXITCODE }} else {{ 0 }}\n"
                           "Write-Output (\"`n{}\" + (Get-Location).Path)\n"
                           "exit $__tavo_rc",
            command, WORKING_FOLDER_MARKER);
    case ShellKind::Cmd:
        return fmt::format("@echo off\r\n"
                           "{}\r\n"
                           "set __TAVO_RC=%ERRORLEVEL%\r\n"
                           "echo.\r\n"
                           "echo {}%CD%\r\n"
                           "exit /b %__TAVO_RC%",
            command, WORKING_FOLDER_MARKER);
    }
    VERIFY_NOT_REACHED();
}

ErrorOr<StagedScript> stage_shell_script(ShellKind kind, std::string_view script, std::filesystem::path const& parent)
{
    // In a private folder nobody else can swap the script between its writing and the
    // shell reading it. From here the folder is owned, so every failure below removes it.
    auto folder = TRY_WITH_CONTEXT(PrivateFolder::create(parent, fmt::format("tavo-cmd-{}-", uuid_hex())), "mkdtemp: ");
    auto file = folder.path() / script_file_name(kind);
    StagedScript staged(std::move(folder), std::move(file));

    int raw = ::open(staged.file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0)
        return std::unexpected(Error::from_errno("open", errno));
    UniqueFd fd(raw);
    if (kind == ShellKind::PowerShell)
        TRY_WITH_CONTEXT(write_all(fd.get(), "\xEF\xBB\xBF"), "write: ");
    TRY_WITH_CONTEXT(write_all(fd.get(), script), "write: ");
    if (::close(fd.release()) != 0)
        return std::unexpected(Error::from_errno("close", errno));
    return staged;
}

std::vector<std::string> shell_script_args(ShellKind kind, std::string_view script_path)
{
    std::string path(script_path);
    switch (kind) {
    case ShellKind::Bash:
        std::replace(path.begin(), path.end(), '\\', '/');
        return { std::move(path) };
    case ShellKind::PowerShell:
        return { "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", std::move(path) };
    case ShellKind::Cmd:
        return { "/d", "/c", "call", std::move(path) };
    }
    VERIFY_NOT_REACHED();
}

bool is_passthrough_env(std::string_view name)
{
    auto upper = unicode::to_upper(name);
    if (upper.size() >= 3 && upper.starts_with("LC_"))
        return true;
    return std::find(PASSTHROUGH_NAMES.begin(), PASSTHROUGH_NAMES.end(), upper) != PASSTHROUGH_NAMES.end();
}

ChildEnv shell_child_environment(EnvironmentPairs const& process_environment)
{
    ChildEnv env;
    for (auto const& [name, value] : process_environment) {
        // The marker variable is always set afresh, whatever the parent holds.
        if (name != LOCAL_AGENT_VARIABLE && is_passthrough_env(name))
            env.inherited.emplace_back(name, value);
    }
    env.forwarded.emplace_back(LOCAL_AGENT_VARIABLE, "1");
    return env;
}

ChildEnv shell_child_environment() { return shell_child_environment(current_environment_pairs()); }

bool report_working_folder(ToolContext& context, std::string const& folder)
{
    if (!workspace_contains(context.root, folder))
        return false;
    context.report_folder(folder);
    return true;
}

ToolOutput format_shell_result(ProcessRunResult result, double timeout_ms, ToolContext& context)
{
    auto [stdout_text, folder] = split_marker(result.stdout_text);

    bool left_workspace = false;
    bool const ended_on_its_own = !result.timed_out && !result.cancelled;
    if (folder && ended_on_its_own && !folder->empty() && !context.cancel.stop_requested()
        && names_existing_entry(*folder))
        left_workspace = !report_working_folder(context, *folder);

    auto output = combine_process_output(stdout_text, result.stderr_text);

    std::optional<std::string> status;
    if (result.start_error)
        status = fmt::format("{} could not run the command: {}", shell_label(), result.start_error->message);
    else if (result.timed_out)
        status = fmt::format("Command timed out after {}ms and was killed.", static_cast<int64_t>(timeout_ms));
    else if (result.cancelled || context.cancel.stop_requested())
        status = "Command aborted.";
    else if (result.exit_code && *result.exit_code != 0 && trim(stdout_text).empty()
        && trim(result.stderr_text).empty())
        status = fmt::format(
            "Command exited with code {} and produced no output (shell: {}).", *result.exit_code, shell_label());
    else if (result.exit_code && *result.exit_code != 0)
        status = fmt::format("Command exited with code {}.", *result.exit_code);
    else if (left_workspace)
        status = "The command left the selected workspace; the agent working directory was not changed.";

    return process_tool_result(status, output);
}

ToolOutput process_tool_result(std::optional<std::string> const& status, std::string_view output)
{
    constexpr uint64_t RESULT_LIMIT = 30000;
    if (!status)
        return ToolOutput::success(truncate_middle(output.empty() ? "(no output)" : output, RESULT_LIMIT));
    auto message = *status;
    if (!output.empty()) {
        message += '\n';
        message += output;
    }
    return ToolOutput::failure(truncate_middle_after(ToolOutput::FAILURE_LEAD.size(), message, RESULT_LIMIT));
}

std::string ShellTool::name() const { return "bash"; }

std::string ShellTool::description() const { return shell_tool_description(preferred_shell()); }

Json ShellTool::parameters() const
{
    Json properties = Json::object();
    properties["command"] = { { "type", "string" }, { "description", "The shell command to execute." } };
    properties["timeout_ms"] = {
        { "type", "number" },
        { "description",
            fmt::format("Optional timeout in milliseconds (default {}, max {}).",
                js_number_text(SHELL_DEFAULT_TIMEOUT_MS), js_number_text(SHELL_MAXIMUM_TIMEOUT_MS)) },
    };
    properties[std::string(sandbox::OUTSIDE_SANDBOX_ARGUMENT)] = {
        { "type", "boolean" },
        { "description",
            "Run this one command outside the command sandbox, after the sandbox refused it. The user is asked "
            "every time." },
    };
    return { { "type", "object" }, { "properties", std::move(properties) }, { "required", { "command" } } };
}

ErrorOr<std::string> ShellTool::summary_arg(Json const& arguments) const
{
    return js_value_to_text(tool_argument(arguments, "command"));
}

namespace {

    // Before every command, a listing of what the repository's configuration names for git
    // to run, so that no git the command starts runs it (agent/git/git_program_settings.h); for a
    // read-only git command, which runs unasked, the filter names to switch off
    // (base/process/git_read_only.h). A few milliseconds, but a configuration that includes a FIFO
    // could hold it.
    constexpr std::chrono::milliseconds GIT_LISTING_TIME_LIMIT { 10000 };
    constexpr size_t GIT_LISTING_LIMIT = 1024 * 1024;

    enum class GitListing {
        ReadOnlyCommand,
        AnyCommand,
    };

    GitListing listing_for(Json const& arguments)
    {
        return is_read_only_command(js_value_to_text(tool_argument(arguments, "command"))) ? GitListing::ReadOnlyCommand
                                                                                           : GitListing::AnyCommand;
    }

    process::RunOptions git_listing_options(ToolContext const& context, GitListing listing,
        std::shared_ptr<process::Confinement const> const& confinement, EnvironmentPairs const& confined_environment)
    {
        auto environment = shell_child_environment();
        for (auto& pair : git::read_only_environment(""))
            environment.forwarded.push_back(std::move(pair));
        for (auto const& pair : confined_environment)
            environment.forwarded.push_back(pair);
        process::RunOptions options;
        options.spawn = host_command("git",
            listing == GitListing::ReadOnlyCommand ? git::driver_listing_arguments() : git::program_listing_arguments(),
            context.cwd, environment);
        options.spawn.confinement = confinement;
        options.timeout = GIT_LISTING_TIME_LIMIT;
        options.stop = context.cancel;
        options.stdout_limit = GIT_LISTING_LIMIT;
        options.stderr_limit = GIT_LISTING_LIMIT;
        return options;
    }

    // The listing's output; "" when git could not be started (a git of the command then
    // fails on its own) or the turn was stopped. A listing cut short ends the call: its command would run with a
    // program left unnamed. For any command, a listing that git ended with an error of
    // the configuration's counts as read: every git of the command stops at that error too.
    std::variant<std::string, ToolOutput> git_listing_names(ErrorOr<process::Output> const& listing, GitListing kind)
    {
        // A stopped listing leaves the turn's stop for the command to report.
        if (!listing || listing->ending == process::Output::Ending::Stopped)
            return std::string();
        if (kind == GitListing::ReadOnlyCommand) {
            if (auto names = git::listed_names(*listing))
                return std::string(*names);
        } else if (listing->ending == process::Output::Ending::Completed
            && listing->status.kind == process::ExitStatus::Kind::Exited && !listing->stdout_truncated) {
            return listing->stdout_text;
        }
        auto said = unicode::decode_utf8_lossy(listing->stderr_text);
        auto reason = trim(said).empty() ? listing->status.describe() : std::string(trim(said));
        return ToolOutput::failure(fmt::format("Could not read the repository's git configuration: {}", reason));
    }

    // The command ready to run, or the result that ends the call before it runs.
    struct PreparedCommand {
        StagedScript staged;
        process::SpawnOptions spawn;
        double timeout_ms = 0;
        // The command's listener on the proxy, for as long as it runs.
        std::shared_ptr<void> keep_alive;
    };

    // `git_names` is the listing's output.
    std::variant<PreparedCommand, ToolOutput> prepare_command(Json const& arguments, ToolContext const& context,
        std::string_view git_names, std::optional<sandbox::ConfinedCommand> const& confined)
    {
        auto command = js_value_to_text(tool_argument(arguments, "command"));
        double timeout_ms = parse_timeout_ms(
            tool_argument(arguments, "timeout_ms"), SHELL_DEFAULT_TIMEOUT_MS, SHELL_MAXIMUM_TIMEOUT_MS);
        auto const& shell = preferred_shell();

        auto environment = shell_child_environment();
        if (is_read_only_command(command)) {
            // A read-only git command runs without being asked, so nothing a repository's own
            // configuration names may run under it (base/process/git_read_only.h). A status would
            // otherwise look into each submodule's work tree through a git of the
            // submodule's own configuration, which the listing did not read.
            for (auto& pair : git::read_only_environment(git_names))
                environment.forwarded.push_back(std::move(pair));
            auto words = command_words(command);
            if (words.size() >= 2 && unicode::to_lower(words[1]) == "status")
                command = std::string(trim(command)) + " --ignore-submodules=dirty";
        } else {
            for (auto& pair : git::program_free_environment(git_names))
                environment.forwarded.push_back(std::move(pair));
        }

        // A confined command's script lies in its session's temporary folder, which its
        // limits were made for; only there can it read it whatever the folders around.
        auto staged = confined
            ? stage_shell_script(shell.kind, build_shell_script(command, shell.kind), confined->temp_folder)
            : stage_shell_script(shell.kind, build_shell_script(command, shell.kind));
        if (!staged)
            return ToolOutput::failure(
                fmt::format("Could not stage the command script: {}", staging_error_text(staged.error())));
        auto shell_arguments = shell_script_args(shell.kind, staged->file().string());

        if (context.cancel.stop_requested())
            return ToolOutput::failure("Command aborted before it started.");

        if (confined) {
            for (auto const& pair : confined->environment)
                environment.forwarded.push_back(pair);
        }
        auto spawn = host_command(shell.program, std::move(shell_arguments), context.cwd, environment);
        if (confined)
            spawn.confinement = confined->confinement;
        return PreparedCommand { std::move(*staged), std::move(spawn), timeout_ms,
            confined ? confined->keep_alive : nullptr };
    }

} // namespace

namespace {

    // The sandbox's limits for the call's command and its git listing; none when the call
    // runs outside (the user said yes to that) or the kernel has no sandbox (every
    // command is asked then).
    ErrorOr<std::optional<sandbox::ConfinedCommand>> confine_call(Json const& arguments, ToolContext& context)
    {
        if (sandbox::asks_outside_sandbox(arguments) || !sandbox::CommandSandbox::available())
            return std::optional<sandbox::ConfinedCommand>();
        if (!context.sandbox)
            context.sandbox = sandbox::CommandSandbox::create({ .runtime = context.runtime });
        else if (context.runtime)
            context.sandbox->attach_runtime(*context.runtime);
        auto command = js_value_to_text(tool_argument(arguments, "command"));
        auto root = context.root.empty() ? context.cwd : context.root;
        return std::optional(TRY(context.sandbox->confine(root, std::move(command), context.cancel)));
    }

    // A failed command whose output reads like a refusal of the sandbox says so, and the
    // sandbox keeps what was refused for the question that offers to run it outside.
    ToolOutput note_refusal(ToolOutput output, Json const& arguments, ToolContext& context, bool confined)
    {
        if (!confined || output.succeeded() || !context.sandbox)
            return output;
        auto lines = sandbox::refusal_lines(output.text);
        if (lines.empty())
            return output;
        context.sandbox->note_refusal(js_value_to_text(tool_argument(arguments, "command")), std::move(lines));
        output.text += "\n";
        output.text += sandbox::refusal_note();
        return output;
    }

} // namespace

Task<ToolOutput> ShellTool::run(std::shared_ptr<Json const> arguments, std::shared_ptr<ToolContext> context) const
{
    auto made = confine_call(*arguments, *context);
    if (!made)
        co_return ToolOutput::failure(fmt::format("Could not set up the command sandbox: {}", made.error().message));
    auto confined = std::move(*made);

    // Staging writes one small file; the listing and the child are awaited on the runtime.
    auto listing = listing_for(*arguments);
    std::shared_ptr<process::Confinement const> listing_confinement
        = confined ? confined->listing_confinement : nullptr;
    EnvironmentPairs listing_environment = confined ? confined->environment : EnvironmentPairs {};
    auto listed
        = git_listing_names(co_await process::run_to_exit(*context->runtime,
                                git_listing_options(*context, listing, listing_confinement, listing_environment)),
            listing);
    if (auto* refused = std::get_if<ToolOutput>(&listed))
        co_return std::move(*refused);
    auto prepared = prepare_command(*arguments, *context, std::get<std::string>(listed), confined);
    if (auto* text = std::get_if<ToolOutput>(&prepared))
        co_return std::move(*text);
    auto& command = std::get<PreparedCommand>(prepared);
    bool const is_confined = confined.has_value();
    confined.reset();
    auto result = co_await run_child_process(*context->runtime, command.spawn, command.timeout_ms, context->cancel);
    command.staged = StagedScript({}, {});
    command.keep_alive.reset();
    co_return note_refusal(
        format_shell_result(std::move(result), command.timeout_ms, *context), *arguments, *context, is_confined);
}

} // namespace zephrin::agent
