#pragma once

#include "base/error.h"
#include "core/git_tools/git_records.h"
#include "core/git_tools/git_runner.h"

#include <string_view>

namespace zephrin::git_tools {

// The status summary of a session's working folder: current branch, lines added and
// deleted against HEAD per file, changed and untracked files, and the distance to the
// upstream branch. Four git runs, one after another. A folder outside any repository (or
// one without a commit) is a value, not an error; fails only for a missing folder and
// when git cannot be started.
Task<ErrorOr<GitStatus>> git_status(Runtime&, std::string cwd, GitContext);

} // namespace zephrin::git_tools
