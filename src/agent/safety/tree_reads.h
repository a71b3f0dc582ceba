#pragma once

#include "agent/safety/command_forms.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Commands that read every file below the folders they are given (grep -r, rg, tar c,
// find -exec cat, cp -r, rsync -r, zip -r, …), and a bounded walk that tells whether
// such a folder holds a file the credential rules name. A command that reads a whole
// tree reads the credential files in it as surely as one that names them.
namespace zephrin::agent {

// How a command treats the links it meets below its folders.
enum class TreeLinks {
    // Stored, listed or skipped as links: nothing is read through them.
    Skip,
    // The file a link points to is read (find -exec cat), but no linked folder is entered.
    ReadTarget,
    // Linked folders are entered and linked files read (grep -R, zip, scp -r).
    Follow,
};

struct TreeRoot {
    // The path as the command names it.
    std::string path;
    // The folder it is taken against when relative, itself relative to the folder the
    // command runs in (tar -C); empty for that folder.
    std::string base;
};

struct TreeRead {
    std::vector<TreeRoot> roots;
    TreeLinks links = TreeLinks::Skip;
};

// The folders the command reads whole, or none for a command that reads no tree. Reads
// options the way the programs do and errs towards reading more: an option it does not
// know takes no value, so its next word counts as a folder read.
std::optional<TreeRead> tree_read_of(CommandForm const& form);

// Bounds shared by every walk of one line.
struct TreeBudget {
    size_t entries = 50000;
};

struct TreeWalkResult {
    // The first entry `is_credential` accepted.
    std::optional<std::string> found;
    // False when the walk stopped at its bounds (entries, depth) before looking
    // everywhere: what it did not see may hold anything.
    bool complete = true;
};

// Walks the folder (an absolute path) breadth first, entering hidden folders as the
// commands do, and asks `is_credential(path, name)` about each entry and, as links
// allow, about what a link points to (its resolved path and name). Blocking file-system
// calls on the calling thread.
TreeWalkResult find_in_tree(std::string const& folder, TreeLinks links, TreeBudget& budget,
    std::function<bool(std::string const& path, std::string_view name)> const& is_credential);

} // namespace zephrin::agent
