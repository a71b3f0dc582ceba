#pragma once

#include <span>
#include <string_view>

// Two small vocabularies of the agent's safety and set-up code: the words that may
// follow "git branch" and "git status" in a command that runs without asking, and the
// short tool names of the "disabledTools" setting.
namespace zephrin::agent {

// Yes when every word is one of the listing options of git branch, compared exactly;
// yes for no words.
bool git_branch_flags_allowed(std::span<std::string_view const> words);

// Yes when every word, lower-cased, is one of the display options of git status; yes
// for no words.
bool git_status_flags_allowed(std::span<std::string_view const> words);

// "read", "write", "edit", "ls" and "find" for the file tools; any other tool's own name.
std::string_view tool_short_name(std::string_view tool);

} // namespace zephrin::agent
