#pragma once

#include "base/git_read_only.h"

#include <string>
#include <string_view>
#include <vector>

// How a child that may run any git command (a shell line the user allowed) runs without
// git starting a program that the repository's own configuration names. The repository's
// configuration (.git/config, config.worktree and every file they include, also through
// includeIf) is as untrusted as the files beside it; the user's own (system and global)
// is the user's choice. The user allowed a command line, so a program that line names
// itself (`git -c diff.external=x diff`, `GIT_EXTERNAL_DIFF=x git diff`) still runs: git
// reads `-c` after the settings given here, and an environment variable outranks them.
//
// A listing (listing_arguments(), a git run that starts nothing itself) gives every
// setting through which a configuration names a program, with its scope. Each one the
// repository sets is given again through the environment, which every git in the
// child's tree reads after every configuration file: with the value the user's own
// configuration gives it, or else a neutral one:
// - filter.<driver>.clean, .smudge and .process empty, and .required false: git takes
//   the file as it is;
// - diff.external and diff.<driver>.command, diff.<driver>.textconv and
//   merge.<driver>.driver: a shell line that says on standard error that the program
//   was not run, and fails, so git stops rather than shows something else (with
//   --no-ext-diff or --no-textconv git does the work itself);
// - gpg.program and gpg.<format>.program: the program git uses when none is set;
// - pager.<command>: false.
// Some need no listing, since the repository may use them without setting anything, and
// are always given: core.hooksPath (/dev/null: no hook of .git/hooks runs),
// core.fsmonitor (false) and core.pager (cat), each the user's own value where the
// user's configuration sets one; and GIT_PAGER=cat.
//
// This covers the repository the listing ran in. A git run in another repository (a `cd`
// into a nested one, `git -C`, `--git-dir`) gets the settings that need no listing and
// those of the drivers the listing found, not the drivers only the other repository
// names.
namespace zephrin::git {

// The listing: "<scope>\0<name>\n<value>\0" (or "<scope>\0<name>\0" for a name without a
// value) for every setting through which a configuration names a program. Git exits 1
// when there is none.
std::vector<std::string> program_listing_arguments();

// The environment of a child that may run any git command, given the listing's output
// ("" when there is none). Replaces any GIT_CONFIG_COUNT of the caller.
EnvironmentPairs program_free_environment(std::string_view listing);

} // namespace zephrin::git
