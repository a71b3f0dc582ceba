#pragma once

#include "agent/tools/agent_tool.h"
#include "agent/tools/file_access.h"
#include "base/json/json.h"

#include <cstdint>
#include <string>
#include <string_view>

// The tool "read_file": a window of a text file as numbered lines, capped in lines and
// characters per call, with a note on where to continue.
namespace zephrin::agent {

// Lines of one window at most, and the cut of each line, in UTF-16 units.
inline constexpr double READ_FILE_MAX_LINES = 2000;
inline constexpr uint64_t READ_FILE_MAX_LINE_UNITS = 2000;
// About this many UTF-16 units in all; the first line is always shown.
inline constexpr uint64_t READ_FILE_MAX_UNITS = 25000;

// The result text for a file's bytes: the binary notice when a NUL is among the first 4096
// bytes, else the window from `offset` (1-based) of at most `limit` lines (a negative
// limit counts its end from the back of the file), each numbered, and a note on the lines
// left. NaN and fractions behave as a script's slice treats them. Never fails.
std::string format_read_result(std::string_view bytes, uint64_t size, double offset, double limit);

// The blocking body: reads the resolved file of the workspace at `root` (refusing anything
// that is no regular file of one name or is above `max_bytes`) and renders it. The error is
// the tool's text.
[[nodiscard]] ErrorOr<std::string> read_file_blocking(std::string const& path, std::string const& root, double offset,
    double limit, uint64_t max_bytes = MAX_TOOL_FILE_BYTES);

// Holds nothing; any thread may call it; `execute` blocks on the file system.
class ReadFileTool final : public FileTool {
public:
    std::string name() const override { return "read_file"; }
    std::string description() const override;
    Json parameters() const override;
    bool is_read_only() const override { return true; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override;
    ToolOutput execute(Json const& arguments, ToolContext& context) const override;
};

} // namespace zephrin::agent
