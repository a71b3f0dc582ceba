#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Pathname expansion as a shell makes it, for the rules that judge a command by the files
// its words name: "cat .en?" reads .env when the folder holds one. Blocking file-system
// reads (opendir, lstat, realpath) on the calling thread; any thread.
namespace zephrin::agent {

struct PatternOptions {
    // Wildcards match a leading dot (the shell's dotglob).
    bool dot_globs = false;
    // Letter case is ignored (nocaseglob).
    bool fold_case = false;
};

struct PatternMatches {
    std::vector<std::string> paths;
    // False when the walk stopped at its bounds before it had looked everywhere.
    bool complete = true;
};

// The existing paths a pattern names (quoted characters escaped by a backslash), taken
// against `cwd` when relative; a leading "~" is the home folder. Extended patterns
// (@(…), !(…) and the like) match as bash's extglob does, and "**" also matches any run
// of folders. The paths are absolute and link-unresolved.
PatternMatches expand_path_pattern(std::string_view pattern, std::string_view cwd, PatternOptions const& = {});

// The path a word names once "~" and the home variable are expanded, taken against
// `cwd` when relative, with every link resolved; none when nothing exists there.
std::optional<std::string> resolve_named_path(std::string_view word, std::string_view cwd);

} // namespace zephrin::agent
