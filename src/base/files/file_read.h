#pragma once

#include "base/error.h"
#include "base/files/fd.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace zephrin {

// The whole content of a regular file of at most `limit` bytes, links followed. Never
// blocks on a FIFO or a device: anything but a regular file fails with EINVAL (EISDIR
// for a folder), a file larger than the limit, or one that grows past it while it is
// read, with EFBIG; a missing file with ENOENT. Errors carry the path and the errno.
[[nodiscard]] ErrorOr<std::string> read_file_at_most(std::filesystem::path const& file, uint64_t limit);

enum class FollowLinks : unsigned char {
    Yes,
    // A link at the path itself fails with ELOOP, so the entry that was checked is the
    // entry read even when it is swapped for a link meanwhile.
    No,
};

// The same, with the last component's link refused on request.
[[nodiscard]] ErrorOr<std::string> read_file_at_most(
    std::filesystem::path const& file, uint64_t limit, FollowLinks follow);

// The same for the entry `name` of an open folder, so a listing reads the entries of
// the folder it listed even when a folder on its path is swapped meanwhile. Errors
// carry the name.
[[nodiscard]] ErrorOr<std::string> read_file_at_most(int folder, char const* name, uint64_t limit, FollowLinks follow);

// A regular file opened for reading without waiting, for a caller that streams it
// rather than reading it whole: the same refusals as above (EINVAL, EISDIR, ENOENT,
// ELOOP for a link when links are not followed). The descriptor is left blocking, which
// a regular file's reads never are in effect.
[[nodiscard]] ErrorOr<UniqueFd> open_regular_file(
    std::filesystem::path const& file, FollowLinks follow = FollowLinks::Yes);

} // namespace zephrin
