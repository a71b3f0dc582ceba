#pragma once

#include "agent/tools/agent_tool.h"
#include "base/json/json.h"

#include <string>

// The tool "write_file": replaces a file's whole content inside the workspace, creating the
// file and the folders above it when needed.
namespace zephrin::agent {

// Holds nothing; any thread may call it; `execute` blocks on the file system.
class WriteFileTool final : public FileTool {
public:
    std::string name() const override { return "write_file"; }
    std::string description() const override;
    Json parameters() const override;
    bool is_read_only() const override { return false; }
    bool writes_file() const override { return true; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override;
    ToolOutput execute(Json const& arguments, ToolContext& context) const override;
};

} // namespace zephrin::agent
