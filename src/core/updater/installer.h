#pragma once

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/process/process.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The installer step of updates on Linux. An update package is a gzip-compressed tar
// archive whose files replace the program's.
//
// Before anything is started, the archive's listing is checked: only regular files,
// folders and symbolic links whose target stays inside the install folder, with names
// free of control bytes and no set-id bits. A package that fails the check is refused at once, with
// its reason, and the program goes on.
//
// An accepted package is written into a private temporary folder and a small shell
// script, run as a child in its own process group, waits for the program to end and
// installs it in three stages, each finished before the next begins:
//   1. unpack into a staging folder inside the install folder, owned by the installing
//      user, without set-id bits, and check the result again (file kinds, set-id bits,
//      where each link leads once resolved);
//   2. check that every folder of the package meets a folder or nothing in the install,
//      and every other entry meets no folder;
//   3. replace: each old entry is moved into a backup folder beside the staging folder
//      and the new one renamed into its place, every step written to a journal.
// A failure in any stage leaves the old install whole (stage 3 is undone from its
// journal) and writes the reason to FAILURE_REPORT in the install folder, where the
// next start finds it (take_install_failure). The script's own folders go at the end.
namespace zephrin::updater {

inline constexpr std::string_view FAILURE_REPORT = ".zephrin-install-failure";

struct InstallerOptions {
    // The folder whose files the package replaces (the folder of the executable).
    std::filesystem::path install_dir;
    // Where the private folder of the package is made ($TMPDIR or /tmp).
    std::filesystem::path temp_root;
    // The process whose end the installer waits for (at most two minutes); 0 starts at once.
    pid_t wait_for = 0;
};

// Copies the package file into a private folder of the installer's (on the blocking
// pool, streamed), lists that copy with tar (a child on the runtime, killed past
// LISTING_TIME_LIMIT) and starts the installer over it. Fails, before anything is
// written, for a package that is not gzip data or an install folder that is not a
// folder, and, leaving nothing behind, for an archive that tar cannot list in time or
// that holds anything but plain files, folders and links that stay inside (the text
// names the first such entry).
[[nodiscard]] Task<ErrorOr<process::Child>> start_installer(Runtime&, std::filesystem::path package, InstallerOptions);

// The longest a listing of a package may take; tar reads a package of the largest size
// the updater takes in well under a minute.
inline constexpr std::chrono::minutes LISTING_TIME_LIMIT { 2 };

// Checks the verbose listing of an archive (GNU tar's `-tv --quoting-style=c`) as
// start_installer does; the reason for the first entry it refuses.
[[nodiscard]] ErrorOr<void> check_package_listing(std::string_view listing);

// Why the last installer run in this folder left the old install in place, if it did.
// The report is removed as it is taken, so each failure is told once.
std::optional<std::string> take_install_failure(std::filesystem::path const& install_dir);

// The folder of the running executable.
[[nodiscard]] ErrorOr<std::filesystem::path> executable_folder();

} // namespace zephrin::updater
