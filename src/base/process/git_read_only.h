#pragma once

#include "base/process/process.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How a git command that only reads a repository's state runs without running anything
// the repository's own configuration names. That configuration (.git/config and what it
// includes) is as untrusted as the files beside it: a tool may have written it, or it came
// in an archive. A read runs under settings given through the environment, which outrank
// every configuration file:
// - core.fsmonitor=false and core.hooksPath=/dev/null: no monitor and no hook (git status
//   runs post-index-change when it refreshes the index);
// - for every filter driver the configuration defines, empty clean, smudge and process
//   commands and required=false, so git takes the file as it is;
// - status.submoduleSummary=false and diff.ignoreSubmodules=dirty;
// - protocol.ext.allow=never, so no "ext::" remote runs its command;
// - GIT_PAGER=cat, which outranks core.pager and pager.<command>.
// Filters are switched off by name, so a read first lists the names the configuration
// defines (driver_listing_arguments(), a read that runs nothing itself). What needs no
// name goes on the command line of the read: --no-ext-diff and --no-textconv for a diff
// (diff.external, diff.<driver>.command and textconv), and --ignore-submodules=dirty for
// status and diff, which outranks a submodule's own "ignore" setting, so git never runs a
// command inside a submodule, whose configuration the listing has not read.
namespace zephrin::git {

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// The arguments of the listing: every configured name under "filter.", separated by NULs.
// Git exits 1 when there is none.
std::vector<std::string> driver_listing_arguments();

// The names the listing's run gave, when it read the configuration whole: it ended on
// its own with 0 (names) or 1 (none) and nothing of its output was dropped. Nothing
// otherwise: the read must not run then, since a filter may be left unnamed.
std::optional<std::string_view> listed_names(process::Output const&);

// The environment of a read, given the listing's standard output ("" before the listing,
// whose own run needs no names). Replaces any GIT_CONFIG_COUNT of the caller.
EnvironmentPairs read_only_environment(std::string_view listing);

// The environment that gives every git below a child these settings, as if each were
// passed with -c, and no pager.
EnvironmentPairs settings_environment(EnvironmentPairs settings);

} // namespace zephrin::git
