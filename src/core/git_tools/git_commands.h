#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::git_tools {

// Binds agent_git_status, agent_git_file_diff, agent_git_branches,
// agent_git_switch_branch, agent_git_commit, agent_git_push and agent_git_pr. Their
// bodies run on the blocking pool and keep nothing between calls.
void bind_git_commands(shell::CommandSet&);

} // namespace zephrin::git_tools
