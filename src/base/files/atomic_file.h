#pragma once

#include "base/error.h"

#include <expected>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace zephrin {

// Whose permission bits a file that already exists at the target ends with.
enum class ExistingMode : unsigned char {
    // The existing file's, so a save does not undo a chmod of the user's.
    Keep,
    // The requested bits whatever was there (an installed executable).
    Replace,
};

struct AtomicWriteOptions {
    // Permission bits of a new file; 0600 for anything that holds a secret. An existing
    // regular file keeps its own bits instead (see `existing`), except that a file
    // written owner-only (no group or other bits here) always ends with exactly these
    // bits. Set-id and sticky bits are never kept or given: the kernel clears them on
    // any write by their owner too.
    mode_t mode = 0644;
    ExistingMode existing = ExistingMode::Keep;
    // Whether the file and its rename are flushed to disk before the save returns. Only a
    // cache whose reader checks it whole on every read and writes it again when it is
    // missing or differs may leave that to the kernel: other processes still see the old
    // file or the new one whole, but after a crash of the system it may be missing, empty
    // or short.
    bool flush_to_disk = true;
};

// The step of a write that failed, for callers that word each failure their own way.
enum class AtomicWriteStep : unsigned char {
    Create = 1, // the temporary file could not be made, or the source to copy opened
    Write, // it could not be written (or the source read) or given its mode
    Flush, // it could not be flushed to disk
    Replace, // the rename over the target failed; the target is as it was
};

// Writes the whole text to a new temporary file in the target's folder, flushes it to
// disk, renames it over the target and flushes the folder, so a reader sees the old
// file or the new one and a failed write never leaves a torn file (the flushes unless
// `flush_to_disk` is false).
//
// The temporary file is ".<name>.zephrin-<16 hex digits>.tmp", made with O_EXCL and
// O_NOFOLLOW and owner-only until it is complete, so nothing planted beside the target
// (a link, a file) is ever written through; a link at the target itself is replaced,
// not followed. A caller that means to write through a link resolves it first. The
// save holds an exclusive flock on its temporary file until the file is renamed, so a
// temporary file nobody holds was left by a process that ended (or replaced its
// program) mid-save, however recent it is and whatever process has its pid since.
//
// Saves of one path in this process take turns, so concurrent saves end with one whole
// version, the last to run, and none fails because of another. Each save first removes
// the temporary files of the same target that an ended process left behind, and those
// of the unlocked forms that earlier versions of the program made once they are older
// than a moment. Thread-safe; blocks on the disk.
//
// The error is "<what failed> <path>: <OS error> (os error N)" with its kind and OS
// error; atomic_write_step() tells the step that failed.
[[nodiscard]] ErrorOr<void> write_file_atomically(
    std::filesystem::path const& target, std::string_view contents, AtomicWriteOptions const& options = {});

// The same with the bytes of the regular file `source` (links followed), streamed
// rather than read whole: an executable to install. A source that is no regular file
// fails at the Create step without a temporary file being made.
[[nodiscard]] ErrorOr<void> copy_file_atomically(
    std::filesystem::path const& source, std::filesystem::path const& target, AtomicWriteOptions const& options = {});

// Removes from `folder` (not below it) the temporary files of any target that the saves
// above left when their process ended mid-save; files a save in flight holds, and
// anything of another form, stay. For a start of the program, over the folders it saves
// to, so leftovers go even when their target is never saved again. Failures are
// ignored: a leftover costs space only. Thread-safe; blocks on the disk.
void remove_abandoned_temporaries(std::filesystem::path const& folder);

// Makes `folder` and each missing folder above it with mode 0700, for files that hold a
// secret. The folder itself, when it is already there and belongs to this user, is
// closed to others too: a folder that holds secrets is private whichever save made it
// first. The error is the OS error alone ("<OS error> (os error N)"), for the caller to
// put its words before; ENOTDIR when something else is at the path.
[[nodiscard]] ErrorOr<void> create_private_folders(std::filesystem::path const& folder);

// The step at which the write of an error of write_file_atomically() failed.
inline AtomicWriteStep atomic_write_step(Error const& error) { return static_cast<AtomicWriteStep>(error.detail); }

} // namespace zephrin
