#pragma once

#include "base/process/git_read_only.h"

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
// A listing (program_listing_arguments(), a git run that starts nothing itself) gives
// every setting through which a configuration names a program, with its scope. The
// settings are those of git's own list of the settings it knows (`git help --config`),
// each judged once (a test compares the judgement with the installed git's list), and
// those that list leaves out (filter.<driver>.process, trailer.<token>.command). Each one
// the repository sets is given again through the environment, which every git in the
// child's tree reads after every configuration file: with the value the user's own
// configuration gives it, or else a neutral one: the program git uses when none is set
// (gpg, ssh), none (an empty filter, with .required false, so git takes the file as it
// is; an empty askpass), or a stand-in that says on standard error that the program was
// not run and fails, so git stops rather than shows something else (with --no-ext-diff
// or --no-textconv git does the work itself). An alias or a submodule's update mode names
// a program only when it begins with "!".
// Some need no listing, since the repository may use them without setting anything, and
// are always given: core.hooksPath (/dev/null: no hook of .git/hooks runs),
// core.fsmonitor (false), core.pager (cat) and protocol.ext.allow (never: no "ext::"
// address runs its command), each the user's own value where the user's configuration
// sets one; and GIT_PAGER=cat.
// Credential helpers, a list that each file adds to, are emptied and the user's own added
// again, when the repository adds any. A setting git takes from the first file that
// gives it, not the last, cannot be given again this way; another takes its place: for a
// remote's uploadpack and receivepack (run for a transfer from a folder),
// protocol.file.allow=never, and for core.gitProxy an empty GIT_PROXY_COMMAND.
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

// The settings the listing reads, in the notation of git's own list of the settings it
// knows.
std::vector<std::string_view> program_key_patterns();

// Whether a setting of that name (section and key in lower case, a driver's name as
// written) names a program git runs: one of those patterns, or a credential helper.
bool names_program(std::string_view name);

// The environment of a child that may run any git command, given the listing's output
// ("" when there is none). Replaces any GIT_CONFIG_COUNT of the caller.
EnvironmentPairs program_free_environment(std::string_view listing);

} // namespace zephrin::git
