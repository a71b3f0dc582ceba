#pragma once

#include "base/error.h"
#include "base/paths.h"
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

// RFC 3339 in UTC with "+00:00"; the fraction left out when zero, else 3, 6 or 9 digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point);

} // namespace zephrin::network
