#pragma once

#include <filesystem>

namespace zephrin::shell {

// Where a download may be written without replacing anything: `wanted` itself when no
// file of that name exists, otherwise the first free "name (N).ext" in the same folder
// ("report.tar.gz" becomes "report (1).tar.gz").
std::filesystem::path free_download_path(std::filesystem::path const& wanted);

} // namespace zephrin::shell
