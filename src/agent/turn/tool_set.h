#pragma once

#include "agent/provider/provider_settings.h"
#include "agent/tools/agent_tool.h"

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

// The default tools without the disabled ones, then the cloud assistant when the
// provider settings name an appliance (base URL and API key) and "box_assistant" is
// not disabled; its settings record is shared with the result.
ToolSet agent_build_tools(std::vector<std::string> const& disabled, ProviderSettings const& provider = {});

} // namespace zephrin::agent
