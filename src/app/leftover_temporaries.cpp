/*
 * Lists the folders that saves go to, clears the abandoned temporary files from each, then clears
 * abandoned update downloads from the temporary folder.
 */
#include "app/leftover_temporaries.h"

#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "core/agent_host/cli_config.h"
#include "core/cli_install/cli_installer.h"
#include "core/updater/package_file.h"

namespace zephrin::app {

// Subfolders need entries of their own: home does not cover home/.tavo. A new save location must
// be added here, or its leftovers stay.
std::vector<std::filesystem::path> saved_folders(std::string_view identifier)
{
    paths::AppFolders const own { std::string(identifier) };
    auto const home = paths::home_dir();
    std::vector<std::filesystem::path> folders {
        own.config(),
        own.local_data(),
        own.cache(),
        // The login profile, where the installs put the commands' folder on the PATH.
        home,
        home / ".tavo",
        home / ".veltrix" / "suite",
        paths::data_dir() / "applications",
    };
    for (auto const& folder :
        { agent_host::cli_config_dir(), cli_install::cli_bin_dir(), cli_install::tavo_bin_dir() }) {
        // These folders are optional; one without a value is skipped and the rest still get
        // cleaned.
        if (folder)
            folders.push_back(*folder);
    }
    return folders;
}

void remove_leftover_temporaries(std::string_view identifier)
{
    for (auto const& folder : saved_folders(identifier))
        remove_abandoned_temporaries(folder);
    updater::remove_abandoned_downloads(paths::temp_dir());
}

} // namespace zephrin::app
