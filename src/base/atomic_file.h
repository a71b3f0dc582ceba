#pragma once

#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zephrin {

struct AtomicWriteOptions {
    // Permission bits of the new file; 0600 for anything that holds a secret.
    mode_t mode = 0644;
    // Name of the temporary file beside the target; by default ".<name>.<pid>.tmp".
    std::optional<std::string> temp_name = {};
};

// Writes the whole text to a temporary file in the target's folder, flushes it to disk
// and renames it over the target, so a reader sees the old file or the new one and a
// failed write never leaves a torn file. The temporary file is removed on failure.
// The error text is "<what failed> <path>: <OS error> (os error N)".
[[nodiscard]] ErrorOr<void> write_file_atomically(
    std::filesystem::path const& target, std::string_view contents, AtomicWriteOptions const& options = {});

} // namespace zephrin
