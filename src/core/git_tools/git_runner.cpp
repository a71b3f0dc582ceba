#include "core/git_tools/git_runner.h"

#include "base/process/git_read_only.h"
#include "base/process/process_task.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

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

    ErrorOr<process::RunOptions> tool_options(std::string const& program, std::vector<std::string> const& arguments,
        std::string const& folder, git::EnvironmentPairs const& environment = {})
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
        for (auto const& [name, value] : environment)
            options.spawn.environment.push_back({ name, value });
        options.timeout = RUN_TIME_LIMIT;
        options.kill_grace = std::chrono::milliseconds(200);
        return options;
    }

    // One run on the runtime, its completion resuming the operation on the sequence it
    // runs on (one of its own for an operation started outside every sequence).
    Task<ErrorOr<process::Output>> run_tool(Runtime& runtime, std::string program, std::vector<std::string> arguments,
        std::string folder, git::EnvironmentPairs environment = {})
    {
        auto options = CO_TRY(tool_options(program, arguments, folder, environment));
        auto output = co_await process::run_to_exit(runtime, std::move(options));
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

    // A read's run: the configuration's filter names listed first, then the command with
    // every program they and the rest of the configuration name switched off. A listing
    // that fails (a configuration git cannot read, or one too large to list whole) is the
    // read's own failure: the command would fail on the former alike.
    Task<ErrorOr<process::Output>> run_read(
        Runtime& runtime, std::string git_program, std::vector<std::string> arguments, std::string folder)
    {
        auto listing = CO_TRY(co_await run_tool(
            runtime, git_program, git::driver_listing_arguments(), folder, git::read_only_environment("")));
        auto names = git::listed_names(listing);
        if (!names) {
            // The read's failure, with what git said about its configuration.
            listing.stdout_text.clear();
            if (listing.status.kind == process::ExitStatus::Kind::Exited && listing.status.code <= 1)
                listing.status.code = 128;
            co_return listing;
        }
        co_return co_await run_tool(runtime, std::move(git_program), std::move(arguments), std::move(folder),
            git::read_only_environment(*names));
    }

    GitOutput text_output(process::Output const& output)
    {
        GitOutput result;
        result.stdout_text = decoded_and_trimmed(output.stdout_text);
        result.stderr_text = decoded_and_trimmed(output.stderr_text);
        result.success = output.ending == process::Output::Ending::Completed && output.status.success();
        return result;
    }

    GitRawOutput raw_output(process::Output&& output)
    {
        GitRawOutput result;
        result.stdout_bytes = std::move(output.stdout_text);
        result.exit_code = exit_code_of(output.status);
        if (output.ending != process::Output::Ending::Completed && result.exit_code == 0)
            result.exit_code = 128 + 9;
        result.stderr_text = decoded_and_trimmed(output.stderr_text);
        return result;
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

Task<ErrorOr<GitOutput>> git_run(
    Runtime& runtime, std::string program, std::vector<std::string> arguments, std::string folder)
{
    auto output = CO_TRY(co_await run_tool(runtime, std::move(program), std::move(arguments), std::move(folder)));
    co_return text_output(output);
}

Task<ErrorOr<GitRawOutput>> git_run_raw(
    Runtime& runtime, std::string program, std::vector<std::string> arguments, std::string folder)
{
    auto output = CO_TRY(co_await run_tool(runtime, std::move(program), std::move(arguments), std::move(folder)));
    co_return raw_output(std::move(output));
}

Task<ErrorOr<GitOutput>> git_read(
    Runtime& runtime, std::string git, std::vector<std::string> arguments, std::string folder)
{
    auto output = CO_TRY(co_await run_read(runtime, std::move(git), std::move(arguments), std::move(folder)));
    co_return text_output(output);
}

Task<ErrorOr<GitRawOutput>> git_read_raw(
    Runtime& runtime, std::string git, std::vector<std::string> arguments, std::string folder)
{
    auto output = CO_TRY(co_await run_read(runtime, std::move(git), std::move(arguments), std::move(folder)));
    co_return raw_output(std::move(output));
}

Task<ErrorOr<std::optional<GitCheckout>>> open_checkout(Runtime& runtime, std::string cwd, GitContext context)
{
    CO_TRY(ensure_work_folder(cwd));
    GitCheckout checkout { resolve_tool_path("git", context), std::move(cwd), {} };
    auto run
        = CO_TRY(co_await git_read(runtime, checkout.git, argv("rev-parse", "--abbrev-ref", "HEAD"), checkout.folder));
    if (!run.success)
        co_return std::optional<GitCheckout>();
    checkout.branch = std::move(run.stdout_text);
    co_return std::optional<GitCheckout>(std::move(checkout));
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
