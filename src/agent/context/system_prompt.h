#pragma once

#include "records/server_message.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The first message of every conversation: who the assistant is, how it works, which
// tools and consent mode it has, the project's instruction files and the facts of its
// surroundings. Built anew at every turn, so the date, the mode and the files are current.
namespace zephrin::agent {

struct SystemPromptInputs {
    std::vector<std::string> tool_names;
    std::string working_folder;
    std::optional<std::string> extra_section;
    records::PermissionMode mode = records::PermissionMode::Ask;
    // The bash tool's shell as the environment section names it: its label, path and
    // any note on its syntax. Used only when "bash" is among the tools.
    std::string shell_description;
};

std::string build_system_prompt(SystemPromptInputs const&);

// The nearest of the folder and its ancestors (30 at most) that holds ".git".
std::optional<std::string> find_git_root(std::string_view folder);

} // namespace zephrin::agent
