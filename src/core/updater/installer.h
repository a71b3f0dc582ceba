#pragma once

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The installer step of updates on Linux. An update package is a gzip-compressed tar
// archive of the program's whole folder: the program ("zephrin") and its stamp
// ("package-stamp") at its top, beside the rest of its files.
//
// Before anything is written, the archive's listing is checked: only regular files,
// folders and symbolic links whose target stays inside the install folder, with names
// free of control bytes, no set-id bits, and the program and its stamp at the top. A
// package that fails the check is refused at once, with its reason, and the program
// goes on.
//
// An accepted package is installed while the program still runs, in one atomic step:
//   1. under an exclusive flock on the install folder's parent (the mark of a live
//      installer), a staging folder ".zephrin-update-" and six random hexadecimal
//      digits is made beside the install folder and the package unpacked into it;
//   2. the unpacked tree is checked again (file kinds, set-id bits, where each link
//      leads once resolved) and so is its layout: the program, and a stamp that names
//      the offered version; the install's own records (install.sh's manifest) are
//      copied over, and the tree is flushed to disk;
//   3. the staging folder and the install folder trade places in one renameat2
//      (RENAME_EXCHANGE), after which the old version, now in the staging folder, is
//      removed.
// After the parent is opened, every step goes from the descriptors of the parent and of
// the two folders as they were opened (mkdirat, openat without following links, tar in
// the staging folder entered by its descriptor, links judged by openat2 beneath it, a
// removal that never follows a link), so a name swapped for a link by another process
// meanwhile leads nowhere, and a trade that would move anything but the checked folder
// into the install folder's place is refused.
// Whenever the process is killed, the install folder holds the old version or the new
// one, whole; what is left beside it is a staging folder nobody holds, which the next
// start removes (finish_interrupted_install). A refusal or failure in steps 1-3 leaves
// the old install as it was and writes the reason to FAILURE_REPORT in the install
// folder, where the next start finds it (take_install_failure).
namespace zephrin::updater {

inline constexpr std::string_view FAILURE_REPORT = ".zephrin-install-failure";
// The staging folders' names begin so; the start-up removes those nobody holds.
inline constexpr std::string_view STAGING_PREFIX = ".zephrin-update-";

struct InstallerOptions {
    // The folder whose whole contents the package replaces (the folder of the executable).
    std::filesystem::path install_dir;
    // The version the check offered, which the package's stamp must name.
    std::string version;
};

// Lists the package with tar (a child on the runtime, killed past LISTING_TIME_LIMIT),
// checks the listing and installs it as above; returns once the new version is in
// place. Fails, before anything is written, for a package that is not gzip data, an
// install folder that is not a folder, an archive that tar cannot list in time or whose
// listing check refuses it (the text names the first such entry); later refusals and
// failures are also reported for the next start.
[[nodiscard]] Task<ErrorOr<void>> install_beside(Runtime&, std::filesystem::path package, InstallerOptions);

// Removes the staging folders beside `install_dir` that no live installer holds: what a
// killed install left, a part of the new version or the whole old one. Blocks on the
// disk; failures are ignored (a leftover costs space, and the next start tries again).
void finish_interrupted_install(std::filesystem::path const& install_dir);

// Keeps `reason` for the next start to tell (take_install_failure). Blocks on the disk.
void report_install_refusal(std::filesystem::path const& install_dir, std::string const& reason);

// The longest a listing of a package may take; tar reads a package of the largest size
// the updater takes in well under a minute.
inline constexpr std::chrono::minutes LISTING_TIME_LIMIT { 2 };

// Checks the verbose listing of an archive (GNU tar's `-tv --quoting-style=c`) as
// install_beside does; the reason for the first entry it refuses.
[[nodiscard]] ErrorOr<void> check_package_listing(std::string_view listing);

// Whether the listing's top holds the program and its stamp as regular files, as the
// installer's layout has them; a package of another layout (a folder of its own at the
// top) would install nothing that runs.
[[nodiscard]] ErrorOr<void> check_package_layout(std::string_view listing);

// Why the last installer run in this folder left the old install in place, if it did.
// The report is removed as it is taken, so each failure is told once.
std::optional<std::string> take_install_failure(std::filesystem::path const& install_dir);

// The folder of the running executable.
[[nodiscard]] ErrorOr<std::filesystem::path> executable_folder();

} // namespace zephrin::updater
