#pragma once

#include "base/error.h"
#include "base/process.h"

#include <filesystem>
#include <string_view>
#include <sys/types.h>

// The installer step of updates on Linux. An update package is a gzip-compressed tar
// archive whose files replace the program's. The package is written into a private
// temporary folder and a small shell script, run as a child in its own process group,
// waits for the program to end and then unpacks the archive into the program's folder:
// first into a staging folder inside it, then over the installed files, each old file
// unlinked before its new one is written (so a running executable is never written
// into). Its own folder is removed at the end.
namespace zephrin::updater {

struct InstallerOptions {
    // The folder whose files the package replaces (the folder of the executable).
    std::filesystem::path install_dir;
    // Where the private folder of the package is made ($TMPDIR or /tmp).
    std::filesystem::path temp_root;
    // The process whose end the installer waits for (at most two minutes); 0 starts at once.
    pid_t wait_for = 0;
};

// Writes the package and starts the installer. Fails, before anything is written, for a
// package that is not gzip data or an install folder that is not a folder.
[[nodiscard]] ErrorOr<process::Child> start_installer(std::string_view package, InstallerOptions const&);

// The folder of the running executable.
[[nodiscard]] ErrorOr<std::filesystem::path> executable_folder();

} // namespace zephrin::updater
