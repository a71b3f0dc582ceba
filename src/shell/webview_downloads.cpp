#include "shell/webview_downloads.h"

#include <fmt/format.h>
#include <string>

namespace zephrin::shell {

std::filesystem::path free_download_path(std::filesystem::path const& wanted)
{
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(wanted, error)))
        return wanted;
    std::string name = wanted.filename().string();
    // The extension is everything from the first dot after the name's first character,
    // so "archive.tar.gz" keeps ".tar.gz" and ".bashrc" has none.
    size_t dot = name.find('.', 1);
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    for (unsigned n = 1;; ++n) {
        auto candidate = wanted.parent_path() / fmt::format("{} ({}){}", stem, n, extension);
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error)))
            return candidate;
    }
}

} // namespace zephrin::shell
