#pragma once

#include "base/error.h"
#include "base/files/paths.h"
#include "core/network/trusted_ca_store.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace zephrin::network {

// Checks the chosen file, stores it as the installed bundle with its metadata and
// returns the store's new status. The running process's trust is not changed: the
// bundle is taken up at the next start. Keeps no state and takes no lock.
[[nodiscard]] ErrorOr<TrustedCaStatus> import_trusted_ca(
    paths::AppFolders const&, std::filesystem::path const& source_path);

// The last component of the chosen path, or "certificato-ca" when it has none that is text.
std::string imported_file_name(std::filesystem::path const& source_path);

} // namespace zephrin::network
