#pragma once

#include "base/error.h"

#include <expected>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace zephrin {

struct AtomicWriteOptions {
    // Permission bits of a new file; 0600 for anything that holds a secret. An existing
    // regular file keeps its own bits instead, except that a file written owner-only
    // (no group or other bits here) never keeps bits for others.
    mode_t mode = 0644;
};

// The step of a write that failed, for callers that word each failure their own way.
enum class AtomicWriteStep : unsigned char {
    Create = 1, // the temporary file could not be made
    Write, // it could not be written, given its mode or flushed to disk
    Replace, // the rename over the target failed; the target is as it was
};

// Writes the whole text to a new temporary file in the target's folder, flushes it to
// disk, renames it over the target and flushes the folder, so a reader sees the old
// file or the new one and a failed write never leaves a torn file.
//
// The temporary file is ".<name>.<16 hex digits>.tmp", made with O_EXCL and O_NOFOLLOW
// and owner-only until it is complete, so nothing planted beside the target (a link, a
// file) is ever written through; a link at the target itself is replaced, not
// followed. A caller that means to write through a link resolves it first.
//
// Saves of one path in this process take turns, so concurrent saves end with one whole
// version, the last to run, and none fails because of another. Each save first removes
// temporary files of the same target that a crashed run left behind (older than a
// moment and not in flight here). Thread-safe; blocks on the disk.
//
// The error is "<what failed> <path>: <OS error> (os error N)" with its kind and OS
// error; atomic_write_step() tells the step that failed.
[[nodiscard]] ErrorOr<void> write_file_atomically(
    std::filesystem::path const& target, std::string_view contents, AtomicWriteOptions const& options = {});

// The step at which the write of an error of write_file_atomically() failed.
inline AtomicWriteStep atomic_write_step(Error const& error) { return static_cast<AtomicWriteStep>(error.detail); }

} // namespace zephrin
