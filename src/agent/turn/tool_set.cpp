/*
 * Decides which tools a session agent can call. One function reads the names the user switched
 * off; another takes such a list as an argument, without reading the settings itself, and filters
 * a fresh set of tools against it. Tools that depend on more than that list, the SSH summary and
 * the cloud assistant, are settled after the filter.
 */
#include "agent/turn/tool_set.h"

#include "agent/paths/agent_paths.h"
#include "agent/safety/git_words.h"
#include "agent/tools/assistant_tool.h"
#include "agent/tools/edit_file_tool.h"
#include "agent/tools/glob_tool.h"
#include "agent/tools/grep_tool.h"
#include "agent/tools/list_dir_tool.h"
#include "agent/tools/read_file_tool.h"
#include "agent/tools/shell_tool.h"
#include "agent/tools/ssh_run_tool.h"
#include "agent/tools/write_file_tool.h"
#include "base/files/file_read.h"
#include "base/json/strict_json.h"

#include <algorithm>

namespace zephrin::agent {

namespace {

    // A settings file larger than this is not one.
    constexpr uint64_t SETTINGS_READ_LIMIT = 1024 * 1024;

} // namespace

ToolList default_tools()
{
    return { std::make_shared<ShellTool>(), std::make_shared<ReadFileTool>(), std::make_shared<WriteFileTool>(),
        std::make_shared<EditFileTool>(), std::make_shared<ListDirTool>(), std::make_shared<GlobTool>(),
        std::make_shared<GrepTool>() };
}

std::vector<std::string> read_disabled_tools()
{
    // Folder order is precedence and lists are not merged. A file that can't be read or parsed, or
    // has no such array, passes the search on to the next folder.
    for (auto const& folder : agent_config_dir()) {
        auto text = read_file_at_most(folder / "settings.json", SETTINGS_READ_LIMIT);
        if (!text)
            continue;
        auto settings = json::parse_text(*text);
        if (!settings || !settings->is_object())
            continue;
        auto list = settings->find("disabledTools");
        if (list == settings->end() || !list->is_array())
            continue;
        // An empty array counts as an answer too: it ends the search, so a later folder's list is
        // not consulted. Entries that aren't strings are dropped, so ["read", 5] yields just
        // "read".
        std::vector<std::string> names;
        for (auto const& name : *list) {
            if (name.is_string())
                names.push_back(name.get<std::string>());
        }
        return names;
    }
    return {};
}

ToolSet agent_build_tools(std::vector<std::string> const& disabled, ProviderSettings const& provider)
{
    ToolSet set;
    auto tools = default_tools();
    tools.push_back(std::make_shared<SshRunTool>());
    for (auto& tool : tools) {
        auto const name = tool->name();
        auto short_name = tool_short_name(name);
        // Names in the list that match no tool have no effect; the tools kept stay in their order.
        if (std::find(disabled.begin(), disabled.end(), short_name) == disabled.end())
            set.tools.push_back(std::move(tool));
    }
    // Asks the filtered set, since the kept pointers were moved out of the local list and are null
    // there.
    bool const has_ssh
        = std::any_of(set.tools.begin(), set.tools.end(), [](auto const& tool) { return tool->name() == "ssh_run"; });
    if (has_ssh) {
        // Without configured servers the tool stays in the set and the summary is left unset.
        if (auto servers = ssh_load_servers(ssh_config_paths()); !servers.empty())
            set.ssh_summary = ssh_servers_summary(servers);
    }
    // The cloud assistant needs an appliance to talk to; it is switched off by its full
    // name only.
    bool const cloud_disabled = std::find(disabled.begin(), disabled.end(), BOX_ASSISTANT_TOOL_NAME) != disabled.end();
    if (!provider.base_url.empty() && !provider.api_key.empty() && !cloud_disabled) {
        set.box_assistant = std::make_shared<BoxAssistantSettings>(
            BoxAssistantSettings::Values { provider.base_url, provider.api_key, provider.extra_headers });
        set.tools.push_back(std::make_shared<BoxAssistantTool>(set.box_assistant));
    }
    return set;
}

} // namespace zephrin::agent
