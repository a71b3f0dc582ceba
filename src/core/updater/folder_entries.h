#pragma once

#include "base/error.h"

#include <cstddef>
#include <string>
#include <vector>

// What the installer and the download sweep do inside a folder they hold open: every
// step goes from the folder's descriptor, never by a path looked up again, so a folder
// on the way swapped for a link by another process cannot take them anywhere else.
namespace zephrin::updater {

// Deeper than any program's folder. A walk holds one descriptor per level, so a check
// refuses a tree deeper than this, and a removal moves what lies deeper up to the top
// of the tree it removes.
inline constexpr size_t FOLDER_DEPTH_LIMIT = 256;

// The names of the entries of the open folder `folder`, "." and ".." aside; the OS error
// alone when it cannot be read. Blocks on the disk.
[[nodiscard]] ErrorOr<std::vector<std::string>> read_entry_names(int folder);

// The same, with none for a folder that cannot be read.
[[nodiscard]] std::vector<std::string> entry_names(int folder);

// Removes everything inside the open folder `folder`, which itself stays. Links are
// removed as links, never followed, and each folder inside is opened from the one that
// holds it without following a link, so a folder swapped for a link meanwhile costs at
// most that link. Whether all went: an entry that would not go (no right to it) stays,
// with the folders that hold it. Blocks on the disk.
bool remove_folder_contents(int folder);

} // namespace zephrin::updater
