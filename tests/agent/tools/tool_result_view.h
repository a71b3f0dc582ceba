#pragma once

#include "agent/tools/agent_tool.h"

#include <expected>
#include <string>

namespace zephrin::agent::test {

// What a call shows the model, with a refused call apart: the text the model reads for a
// success or a failure the tool ran into, the bare message of a refused call as the error.
inline std::expected<std::string, std::string> model_view(ToolResult result)
{
    if (result.outcome == ToolOutcome::Refused)
        return std::unexpected(std::move(result.text));
    return result.model_text();
}

} // namespace zephrin::agent::test
