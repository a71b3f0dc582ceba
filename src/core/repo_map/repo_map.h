#pragma once

#include "base/async/runtime.h"
#include "base/error.h"
#include "base/json/json.h"
#include "records/agent_hosting.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An overview of a project folder made by the assistant executable (or the terminal
// command): a text map with a file count, or a graph as one JSON value. The program runs
// the tool once in the folder with one switch and reads what it prints. Each build comes
// twice: one that blocks its caller, and one that runs the tool on the runtime and hands
// its answer to a completion on the caller's sequence. Nothing is kept between calls.
namespace zephrin::repo_map {

inline constexpr char const NO_TOOL_TEXT[]
    = "Il componente locale per l'analisi del progetto non è incluso in questa build.";
// A tool that runs longer is killed, and its run counts as failed.
inline constexpr std::chrono::minutes TOOL_TIME_LIMIT { 10 };

// One place where the tool may be: its path, or an error when it is not there.
using ToolFinder = std::function<ErrorOr<std::filesystem::path>()>;

// The shipped assistant, the installed assistant, the shipped terminal command and the
// installed terminal command, in that order.
std::vector<ToolFinder> default_tool_finders(std::optional<std::filesystem::path> resource_folder);

// Fails with "Nessuna cartella selezionata." for a blank text and with "La cartella
// selezionata non esiste." unless the text, as passed, names a directory.
[[nodiscard]] ErrorOr<void> check_selected_folder(std::string_view folder);

// The first place that holds the tool; fails with NO_TOOL_TEXT.
[[nodiscard]] ErrorOr<std::filesystem::path> resolve_repo_tool(std::vector<ToolFinder> const&);

// Both run the tool on the runtime, hold no thread meanwhile and hand the answer to
// `done` on `reply_on`.
// The map the tool prints and the file count from its summary. A tool that fails is a
// result with `ok` false, not a failure.
void build_repo_map(Runtime&, std::string const& folder, std::vector<ToolFinder> const&, Sequence reply_on,
    std::function<void(ErrorOr<records::RepoMapResult>)> done);
// The one JSON value the tool prints, keys sorted.
void build_repo_graph(Runtime&, std::string const& folder, std::vector<ToolFinder> const&, Sequence reply_on,
    std::function<void(ErrorOr<Json>)> done);

// The first word of the summary that is an optional "+" and ASCII digits worth at most
// 2^32 - 1; 0 when there is none.
uint32_t file_count_of(std::string_view summary);

} // namespace zephrin::repo_map
