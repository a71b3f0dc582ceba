#pragma once

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The process layer of the git operations: where git and gh are found, the check of a
// session's working folder, and one run of a tool with both outputs captured, as a step
// of an operation (base/async/task.h). Each run is awaited on the runtime through its
// completion, so no thread is held while git works; tests run an operation to its end
// with run_to_end. Nothing is shared between calls.
namespace zephrin::git_tools {

inline constexpr char const NO_WORK_FOLDER_TEXT[] = "La cartella di lavoro non esiste.";
// A run still going after this long (a push to a remote that never answers) is killed
// with everything it started and counts as failed.
inline constexpr std::chrono::minutes RUN_TIME_LIMIT { 10 };

// What the operations take from their surroundings, so tests can choose the tools and
// the clock.
struct GitContext {
    // Folders probed, in order, for a tool before the search path is left to find it.
    std::vector<std::filesystem::path> probe_folders { "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin" };
    // The current time, for the names of the branches a pull request creates.
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

// One run through git_run: both outputs decoded (bad UTF-8 as U+FFFD) and trimmed.
struct GitOutput {
    std::string stdout_text;
    std::string stderr_text;
    bool success { false };
};

// One run through git_run_raw: standard output exactly as written.
struct GitRawOutput {
    std::string stdout_bytes;
    uint32_t exit_code { 0 };
    std::string stderr_text;
};

// The first probe folder that holds an entry of that name (links followed, any kind),
// joined with the name; else the name alone, for the search path.
std::string resolve_tool_path(std::string_view name, GitContext const&);

// Fails with NO_WORK_FOLDER_TEXT unless `cwd` is not blank and names a directory (links
// followed), taken untrimmed.
[[nodiscard]] ErrorOr<void> ensure_work_folder(std::string_view cwd);

// Runs the program with exactly these arguments (no shell) in the folder, standard input
// empty, and awaits its end (at most RUN_TIME_LIMIT). Credential prompts of git and gh
// are switched off, so a run never waits for a person. Fails only when the program
// cannot be started, with "Impossibile eseguire <program>: <system error>".
Task<ErrorOr<GitOutput>> git_run(Runtime&, std::string program, std::vector<std::string> arguments, std::string folder);
Task<ErrorOr<GitRawOutput>> git_run_raw(
    Runtime&, std::string program, std::vector<std::string> arguments, std::string folder);

// Options of the reads: a diff runs no external diff program and no text conversion, and
// neither status nor diff looks inside a submodule's work tree, where git would run a
// command under the submodule's own configuration.
inline constexpr char const NO_DIFF_PROGRAMS[] = "--no-ext-diff";
inline constexpr char const NO_TEXT_CONVERSION[] = "--no-textconv";
inline constexpr char const NO_SUBMODULE_RUNS[] = "--ignore-submodules=dirty";

// The same run for a git command that only reads the repository's state: nothing the
// repository's configuration names (filters, monitors, hooks, pagers) runs with it
// (base/process/git_read_only.h). The options that need no name, --no-ext-diff, --no-textconv and
// --ignore-submodules=dirty, are the caller's to give where the command takes them.
Task<ErrorOr<GitOutput>> git_read(Runtime&, std::string git, std::vector<std::string> arguments, std::string folder);
Task<ErrorOr<GitRawOutput>> git_read_raw(
    Runtime&, std::string git, std::vector<std::string> arguments, std::string folder);

// A work folder git knows as a repository: the git to run in it and the name git gives
// the checked-out branch ("HEAD" when detached).
struct GitCheckout {
    std::string git;
    std::string folder;
    std::string branch;
};

// The checkout in `cwd`; nothing when git fails to name its branch, as it does outside a
// repository. Fails as ensure_work_folder does, or when git cannot be started.
Task<ErrorOr<std::optional<GitCheckout>>> open_checkout(Runtime&, std::string cwd, GitContext);

// Standard output, a line feed and standard error, trimmed as a whole.
std::string combined_output(GitOutput const&);

// Lines split at line feeds, a carriage return before a line feed dropped; a last piece
// after the final line feed counts only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

// An optional "+" and ASCII digits only, fitting 64 bits.
std::optional<uint64_t> read_count(std::string_view text);

// A run's arguments. A braced list in an expression that also awaits trips the
// compiler's coroutine support (g++ 12), so tasks build their lists through this.
template<typename... Words> std::vector<std::string> argv(Words&&... words)
{
    std::vector<std::string> arguments;
    arguments.reserve(sizeof...(Words));
    (arguments.emplace_back(std::forward<Words>(words)), ...);
    return arguments;
}

} // namespace zephrin::git_tools
