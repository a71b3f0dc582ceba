#pragma once

#include "base/error.h"
#include "records/agent_hosting.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Installs the two command-line programs that ship among the program's resources, the
// assistant ("tavo") and the platform's terminal command ("veltrix"), for the signed-in
// user: a copy in a bin folder below the user's local data, the shared command-line
// configuration, and the folder on the user's search path. Every operation blocks on
// the file system, keeps no state and takes no lock; the two programs share the
// configuration files and the search path, and concurrent installs are not serialised.
namespace zephrin::cli_install {

class UserPathStore;

inline constexpr char const TAVO_COMMAND[] = "tavo";
inline constexpr char const CLI_COMMAND[] = "veltrix";
inline constexpr char const MISSING_SIGN_IN_TEXT[] = "Missing the box address or login token. Sign in first.";
inline constexpr char const NO_LOCAL_DATA_TEXT[] = "Cannot resolve %LOCALAPPDATA%.";

// One installable program. Constant; the two instances are below.
struct InstallTarget {
    // Between "Cannot copy " and " executable: " in the copy error.
    std::string_view name;
    ErrorOr<std::filesystem::path> (*bin_dir)();
    ErrorOr<std::filesystem::path> (*installed_exe)();
    // After a successful copy, given the installed path; an error ends the install.
    ErrorOr<void> (*after_copy)(std::filesystem::path const& installed);
    // After the installed program was deleted; failures are its own to swallow.
    void (*after_uninstall)();
};

// <local data>/Tavo/bin/tavo; its copy step removes the copy older installs put in the
// terminal command's folder, its removal deletes the app selector ~/.tavo/active.json.
extern InstallTarget const TAVO_INSTALL_TARGET;
// <local data>/veltrix/bin/veltrix.
extern InstallTarget const CLI_INSTALL_TARGET;

[[nodiscard]] ErrorOr<std::filesystem::path> tavo_bin_dir();
[[nodiscard]] ErrorOr<std::filesystem::path> cli_bin_dir();
[[nodiscard]] ErrorOr<std::filesystem::path> tavo_installed_exe();
[[nodiscard]] ErrorOr<std::filesystem::path> cli_installed_exe();

// What the operations work with: the program's resource folder (the folder of the
// executable) and the store of the user's search path (the login profile's line when
// null). Tests give their own.
struct InstallContext {
    std::optional<std::filesystem::path> resource_folder;
    UserPathStore* user_path = nullptr;
};

// The terminal command among the resources: resources/cli, cli, then the folder itself,
// passing over the running program. Fails with the not-included text.
[[nodiscard]] ErrorOr<std::filesystem::path> locate_bundled_cli(
    std::optional<std::filesystem::path> const& resource_folder);

struct CopiedExecutable {
    std::filesystem::path installed;
    // This process's PATH lists the bin folder already.
    bool on_path = false;
};

// Copies the program into the target's bin folder, replacing an older copy (also one
// that is running: the new file is renamed over it), then runs the target's copy step.
[[nodiscard]] ErrorOr<CopiedExecutable> cli_install_copy_executable(
    InstallTarget const&, std::filesystem::path const& source);

// Deletes the installed program, runs the target's removal step and takes the bin
// folder off the user's search path. False, touching nothing, when nothing is there.
[[nodiscard]] ErrorOr<bool> cli_install_remove_executable(InstallTarget const&, UserPathStore&);

// The command bodies.
[[nodiscard]] ErrorOr<records::InstallResult> install_tavo_files(InstallContext const&, std::string_view box_address,
    std::string_view token, std::optional<std::string> const& organization_id);
[[nodiscard]] ErrorOr<records::InstallResult> install_cli(InstallContext const&, std::string_view box_address,
    std::string_view token, std::optional<std::string> const& organization_id);
records::InstallStatus cli_install_status(InstallContext const&);
records::InstallStatus tavo_install_status(InstallContext const&);
[[nodiscard]] ErrorOr<bool> uninstall_cli(InstallContext const&);
[[nodiscard]] ErrorOr<bool> uninstall_tavo(InstallContext const&);

// Rewrites a "models.json" whose key fields name more than the variable, then reports
// whether the target is installed and whether the configuration exists.
records::InstallStatus cli_config_status(
    std::string_view command, ErrorOr<std::filesystem::path> (*locator)(), bool available);

} // namespace zephrin::cli_install
