#pragma once

#include "base/error.h"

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

} // namespace zephrin
