#pragma once

#include "agent/tools/agent_tool.h"
#include "agent/tools/search_walk.h"
#include "base/json/json.h"

#include <string>
#include <vector>

// The tool "glob": files whose path relative to a folder of the workspace matches a glob,
// newest first.
namespace zephrin::agent {

// Paths shown at most; the rest is counted in a closing line.
inline constexpr size_t GLOB_SHOWN_MATCHES = 200;

// The result text for the walk's hits: "No files matched.", or one path a line with
// "[{k} more matches not shown]" after the first 200.
std::string format_glob_result(std::vector<GlobMatch> const& hits);

// The `pattern` argument as text, the call's label for both search tools.
std::string search_summary_arg(Json const& arguments);

// Holds nothing; any thread may call it; `execute` walks the file system. The walk is
// bounded (depth and hit count) and, as the tool promises, runs to its end once started.
class GlobTool final : public FileTool {
public:
    std::string name() const override { return "glob"; }
    std::string description() const override;
    Json parameters() const override;
    bool is_read_only() const override { return true; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override;
    ToolOutput execute(Json const& arguments, ToolContext& context) const override;
};

} // namespace zephrin::agent
