#pragma once

#include "agent/safety/command_forms.h"

#include <string_view>
#include <vector>

// The deletions that destroy as much as a forced recursive one and that the fixed
// destructive pattern does not name: a command judged here may not run on an earlier
// grant, whatever its options say about prompting. Plain `rm file` is not among them.
namespace zephrin::agent {

// Whether one of the decoded commands, run in the folder `cwd`:
// - deletes recursively (`rm`/`srm` with -r, -R or --recursive anywhere among its
//   options, in any cluster);
// - deletes every name of a folder by a pattern (`rm dir/*`, `rm .*`, `rm -f *`: an
//   operand whose last component has only wildcards and dots);
// - shreds or unlinks (`shred`, `srm`, `wipe`, `unlink`);
// - removes files after archiving them (`tar --remove-files`, `zip -m`, `7z -sdel`) or
//   before extracting over them (`tar --recursive-unlink`);
// - syncs with deletion (`rsync --delete` and every `--del…` form,
//   `--remove-source-files`);
// - puts the committed text over uncommitted changes (`git checkout -- .`,
//   `git checkout .`, `git restore .`, `git checkout -f`, `git switch --discard-changes`);
// - writes the user's or the system's git configuration (`git config --global`,
//   `--system`, `--file`), which outranks what the shell tool gives git;
// - moves something from the working folder to a place outside it (`mv dir ..`,
//   `mv dir /tmp/x`, `mv -t ~/y dir`), judged on the paths as written and through the
//   links that exist.
// Reads the file system (realpath) on the calling thread; any thread.
bool loses_data(std::vector<CommandForm> const& forms, std::string_view cwd);

} // namespace zephrin::agent
