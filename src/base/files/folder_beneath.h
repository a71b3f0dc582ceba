#pragma once

#include "base/error.h"
#include "base/files/fd.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace zephrin {

enum class MakeFolders : unsigned char {
    No,
    // A missing folder on the way is made, in the folder opened just before it.
    Yes,
};

struct FolderBeneath {
    // The folder, opened with O_PATH: a directory descriptor for the *at calls.
    UniqueFd fd;
    // Where it lies below the root once every link on the way has been followed, in
    // components joined by "/" ("" for the root itself).
    std::string path;
};

// Opens the folder at `relative` below the open folder `root` one component at a time,
// each from the descriptor of the folder opened before it and never through a link by
// name (O_NOFOLLOW), so a folder on the path swapped for a link after a caller checked
// it cannot take the walk, or a folder it makes, anywhere else. A link met on the way
// is read where it stands and its target walked the same way: a relative target from
// the folder that holds the link, an absolute one from `root` when it lies below
// `root_path` (the root's real path, links resolved; "" takes no absolute link), at
// most 40 links. ".." steps back to a folder already walked. Whatever would lead above
// `root` fails with EXDEV, before anything is opened or made there.
//
// With MakeFolders::Yes each missing folder is made with mkdirat (`mode` less the
// umask); one that appears meanwhile is used as it is. Folders made stay when a later
// step fails. The walk holds one descriptor per folder deep; it does not stop a folder
// already opened from being moved elsewhere by someone who may write both places.
//
// The error is the OS error alone (kind and errno): EXDEV for a way out, ELOOP for too
// many links, ENOTDIR for something else in a folder's place, ENOENT for a missing
// folder not made, EINVAL for an absolute `relative` or one holding a NUL. Blocks on
// the file system; any thread.
[[nodiscard]] ErrorOr<FolderBeneath> open_folder_beneath(int root, std::string_view root_path,
    std::string_view relative, MakeFolders make = MakeFolders::No, mode_t mode = 0777);

} // namespace zephrin
