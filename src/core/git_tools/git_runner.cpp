#include "core/git_tools/git_runner.h"

#include "base/ascii.h"
#include "base/process.h"
#include "base/unicode.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

namespace zephrin::git_tools {

namespace {

    // git asks for a user name and password on the terminal, and gh for choices, when
    // they think a person is there; with standard input closed such a prompt could still
    // hold a run for ever on a terminal of the program's own.
    std::vector<process::EnvironmentChange> prompt_free_environment()
    {
        return { { "GIT_TERMINAL_PROMPT", "0" }, { "GH_PROMPT_DISABLED", "1" } };
    }

    bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

    ErrorOr<process::RunOptions> tool_options(
        std::string const& program, std::vector<std::string> const& arguments, std::string const& folder)
    {
        // A NUL would cut an argument short on its way to the child, so the child would
        // run with another argument than the one asked for.
        bool refused = holds_nul(program) || holds_nul(folder);
        for (auto const& argument : arguments)
            refused = refused || holds_nul(argument);
        if (refused)
            return make_error(
                fmt::format("Impossibile eseguire {}: {}", program, os_error_text(EINVAL)), ErrorKind::InvalidInput);

        process::RunOptions options;
        options.spawn.program = program;
        options.spawn.arguments = arguments;
        if (!folder.empty())
            options.spawn.working_directory = folder;
        options.spawn.environment = prompt_free_environment();
        options.timeout = RUN_TIME_LIMIT;
        options.kill_grace = std::chrono::milliseconds(200);
        return options;
    }

    GitTask<process::Output> run_tool(
        GitRunner& runner, std::string program, std::vector<std::string> arguments, std::string folder)
    {
        CO_TRY(options, tool_options(program, arguments, folder));
        auto output = co_await run_step(runner, std::move(options));
        if (!output) {
            auto error = std::move(output.error());
            // The runner's text is "<program>: <system error>".
            error.message = "Impossibile eseguire " + error.message;
            co_return std::unexpected(std::move(error));
        }
        co_return std::move(*output);
    }

    uint32_t exit_code_of(process::ExitStatus const& status)
    {
        // A child killed by a signal reads as the shell's 128 + signal.
        if (status.kind == process::ExitStatus::Kind::Signalled)
            return 128u + static_cast<uint32_t>(status.code);
        return static_cast<uint32_t>(status.code);
    }

    std::string decoded_and_trimmed(std::string_view bytes)
    {
        return std::string(unicode::trim_white_space(unicode::decode_utf8_lossy(bytes)));
    }

} // namespace

std::string resolve_tool_path(std::string_view name, GitContext const& context)
{
    for (auto const& folder : context.probe_folders) {
        auto candidate = folder / name;
        struct stat info { };
        if (::stat(candidate.c_str(), &info) == 0)
            return candidate.string();
    }
    return std::string(name);
}

ErrorOr<void> ensure_work_folder(std::string_view cwd)
{
    if (unicode::trim_white_space(cwd).empty() || holds_nul(cwd))
        return make_error(NO_WORK_FOLDER_TEXT, ErrorKind::NotFound);
    struct stat info { };
    if (::stat(std::string(cwd).c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return make_error(NO_WORK_FOLDER_TEXT, ErrorKind::NotFound);
    return {};
}

GitTask<GitOutput> git_run(
    GitRunner& runner, std::string program, std::vector<std::string> arguments, std::string folder)
{
    CO_TRY(output, co_await run_tool(runner, std::move(program), std::move(arguments), std::move(folder)));
    GitOutput result;
    result.stdout_text = decoded_and_trimmed(output.stdout_text);
    result.stderr_text = decoded_and_trimmed(output.stderr_text);
    result.success = output.ending == process::Output::Ending::Completed && output.status.success();
    co_return result;
}

GitTask<GitRawOutput> git_run_raw(
    GitRunner& runner, std::string program, std::vector<std::string> arguments, std::string folder)
{
    CO_TRY(output, co_await run_tool(runner, std::move(program), std::move(arguments), std::move(folder)));
    GitRawOutput result;
    result.stdout_bytes = std::move(output.stdout_text);
    result.exit_code = exit_code_of(output.status);
    if (output.ending != process::Output::Ending::Completed && result.exit_code == 0)
        result.exit_code = 128 + 9;
    result.stderr_text = decoded_and_trimmed(output.stderr_text);
    co_return result;
}

GitTask<std::optional<std::string>> read_current_branch(GitRunner& runner, std::string git, std::string folder)
{
    CO_TRY(run, co_await git_run(runner, std::move(git), argv("rev-parse", "--abbrev-ref", "HEAD"), std::move(folder)));
    if (!run.success)
        co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(run.stdout_text));
}

ErrorOr<GitOutput> git_run(
    std::string const& program, std::vector<std::string> const& arguments, std::string const& folder)
{
    BlockingRunner runner;
    return run_to_end(git_run(runner, program, arguments, folder));
}

ErrorOr<GitRawOutput> git_run_raw(
    std::string const& program, std::vector<std::string> const& arguments, std::string const& folder)
{
    BlockingRunner runner;
    return run_to_end(git_run_raw(runner, program, arguments, folder));
}

ErrorOr<std::optional<std::string>> read_current_branch(std::string const& git, std::string const& folder)
{
    BlockingRunner runner;
    return run_to_end(read_current_branch(runner, git, folder));
}

std::string combined_output(GitOutput const& output)
{
    return std::string(unicode::trim_white_space(output.stdout_text + "\n" + output.stderr_text));
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::optional<uint64_t> read_count(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    return ascii::parse_decimal(text);
}

} // namespace zephrin::git_tools
