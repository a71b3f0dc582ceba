#pragma once

#include "base/error.h"

#include <memory>
#include <span>
#include <string>

namespace zephrin::process {

// A control group that holds one child's whole tree. The child enters it between its
// start and its program, so every process it starts is born inside, whatever marks it
// drops, whatever session it makes and whoever its parent becomes; and the kill reaches
// them all in one step that no fork can outrun.
// Owned by the Child it was made for; its calls may come from any thread. When it goes,
// the group is removed once nothing runs in it any more; until then the set that made
// it keeps it, for the exit's kill and a later removal.
class TreeCgroup {
public:
    virtual ~TreeCgroup() = default;

    // Descriptors open for writing on the group's lists of processes: a process that
    // writes "0" to each of them enters the group. Valid while the group lives.
    virtual std::span<int const> entry_descriptors() const = 0;

    // Kills every process in the group, so that none can start another meanwhile. False
    // when the group could not be told, and the caller falls back on the tree marks.
    [[nodiscard]] virtual bool kill() = 0;
};

// Where this process makes its children's groups: a group of its own, made under the
// group it runs in, that holds one group per child. A program that ends without removing
// its groups (a crash, a restart) leaves them to the next set opened under the same
// group, which kills what still runs in them and removes them. Any thread.
class TreeCgroups {
public:
    virtual ~TreeCgroups() = default;

    // A new, empty group; fails when none can be made (then the child has the tree
    // marks alone).
    virtual ErrorOr<std::unique_ptr<TreeCgroup>> make() = 0;

    // Kills every process in every group this set made, also those whose child is gone,
    // and removes the groups that are empty. For the exit.
    virtual void kill_all() = 0;

    // Removes the groups that nothing runs in any more (their child and its tree ended).
    virtual void remove_empty() = 0;
};

// The kernel's two kinds of control groups. Version 2 kills a group in one write
// (cgroup.kill). Version 1 stops a group's forks through the pids controller's limit and
// then kills its processes one by one, each through a pidfd.
enum class CgroupVersion {
    Two,
    One,
};

// A set under the group this process runs in, of that version; fails where the version
// is not mounted, lacks what the kill needs, or this process may not make groups there.
[[nodiscard]] ErrorOr<std::shared_ptr<TreeCgroups>> open_tree_cgroups(CgroupVersion);

// The set the children of this process are held in: opened on first use, version 2
// where it can be, else version 1, else none (the children have the tree marks alone).
std::shared_ptr<TreeCgroups> tree_cgroups();

// The set, if it was opened already; never opens one.
std::shared_ptr<TreeCgroups> tree_cgroups_if_open();

// Puts `groups` in place of the set above (none: the tree marks alone), for the children
// spawned from now on. For tests, which compare the kinds and give fakes.
void use_tree_cgroups(std::shared_ptr<TreeCgroups> groups);

} // namespace zephrin::process
