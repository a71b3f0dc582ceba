#pragma once

#include "agent/tools/agent_tool.h"
#include "base/error.h"
#include "base/json/json.h"

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The tool "list_dir": the entries of one folder, folders first, in a case-insensitive
// order close to a file manager's, at most 500 of them.
namespace zephrin::agent {

inline constexpr size_t LIST_DIR_MAX_ENTRIES = 500;

// The name order: character by character, punctuation and spaces before digits before
// letters, letters by their full lower-case mapping (so digits compare as characters and
// "file10" comes before "file9"); a name that is a prefix of the other first; only names
// equal but for letter case are then ordered lower case first ("apple" before "Apple").
std::weak_ordering compare_entry_names(std::string_view a, std::string_view b);

struct DirEntry {
    std::string name;
    bool is_folder = false;
};

// Appends one line per entry: "{name}/" for a folder, "{name} ({size} bytes)" for another
// entry whose metadata (links followed) can be read in the folder, the name alone when not.
void format_dir_entry_lines(
    std::string_view folder, std::vector<DirEntry> const& entries, std::vector<std::string>& out);

// The blocking body: lists, sorts, cuts and formats the folder. The error is the tool's
// text (the "scandir" form of path_error_message).
[[nodiscard]] ErrorOr<std::string> list_dir_job(std::string const& folder);

// Holds nothing; any thread may call it; `execute` blocks on the file system.
class ListDirTool final : public FileTool {
public:
    std::string name() const override { return "list_dir"; }
    std::string description() const override;
    Json parameters() const override;
    bool is_read_only() const override { return true; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override;
    ToolOutput execute(Json const& arguments, ToolContext& context) const override;
};

} // namespace zephrin::agent
