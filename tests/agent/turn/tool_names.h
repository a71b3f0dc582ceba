#pragma once

#include "agent/turn/tool_set.h"

#include <string>
#include <vector>

namespace zephrin::agent::test {

// The names of a tool list in order, so a test compares a whole set in one expectation.
inline std::vector<std::string> names(ToolList const& tools)
{
    std::vector<std::string> out;
    for (auto const& tool : tools)
        out.push_back(tool->name());
    return out;
}

} // namespace zephrin::agent::test
