#pragma once

#include "agent/turn/agent_tool.h"

#include <string>
#include <vector>

// The tools a new session agent gets: the default tools, minus those the user switched
// off in "settings.json" (by their short names: "read", "write", "edit", "ls", "find",
// or the tool's own name).
namespace zephrin::agent {

// bash, read_file, write_file, edit_file, list_dir, glob, grep, in this order.
ToolList default_tools();

// The "disabledTools" of the first configuration folder whose "settings.json" holds
// such a list; empty when none does. Never fails.
std::vector<std::string> read_disabled_tools();

// The default tools without the disabled ones; the remote and cloud tools join here
// when they are built.
ToolSet agent_build_tools(std::vector<std::string> const& disabled);

} // namespace zephrin::agent
