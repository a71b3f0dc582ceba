#pragma once

#include "agent/tools/agent_tool.h"
#include "base/json/json.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// The tool "grep": lines of the workspace's files that a regular expression matches, as
// "path:line:content", with firm limits on what one call returns.
namespace zephrin::agent {

inline constexpr size_t GREP_HITS_PER_FILE = 30;
// No further file is opened once the result is longer than this many bytes.
inline constexpr size_t GREP_TEXT_STOP_BYTES = 80000;
// The final cut, in UTF-16 units.
inline constexpr uint64_t GREP_RESULT_UNITS = 20000;
// Larger files are skipped below the root.
inline constexpr uint64_t GREP_MAX_FILE_BYTES = 2097152;

// Closes the result of a search the turn's token stopped, whatever it found so far.
inline constexpr std::string_view GREP_CANCELLED_NOTE
    = "\n[search cancelled before it finished; later files were not searched]";

enum class IgnoreCase {
    No,
    Yes,
};

// The whole search, walking and reading files on the calling (blocking) thread alone:
// the result text or "No matches found.", or a failed result for a bad pattern or glob.
// Stops between files when `cancel` fires and returns what it found, closed by
// GREP_CANCELLED_NOTE.
ToolOutput grep_search_files(std::string const& root, std::string const& pattern,
    std::optional<std::string> const& glob, IgnoreCase ignore_case, std::stop_token const& cancel);

// Holds nothing; any thread may call it; `execute` blocks on the file system and honours
// the context's token between files.
class GrepTool final : public FileTool {
public:
    std::string name() const override { return "grep"; }
    std::string description() const override;
    Json parameters() const override;
    bool is_read_only() const override { return true; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override;
    ToolOutput execute(Json const& arguments, ToolContext& context) const override;
};

} // namespace zephrin::agent
