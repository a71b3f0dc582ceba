#pragma once

#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The file-system reads the shell rules' bounded walks share: a folder held open while
// its entries are read, a path made of a folder and a name, and a path with its links
// resolved. Blocking calls on the calling thread; any thread.
namespace zephrin::agent {

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};
using OpenFolder = std::unique_ptr<DIR, FolderCloser>;

inline OpenFolder open_folder(std::string const& path) { return OpenFolder(::opendir(path.c_str())); }

// `name` inside `folder`; an empty folder is the current one.
inline std::string path_in(std::string const& folder, std::string_view name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + std::string(name);
    return folder + "/" + std::string(name);
}

// The path with every link resolved, or nothing when some part of it does not exist.
inline std::optional<std::string> resolved_path(std::string const& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
        return std::nullopt;
    return std::string(real.get());
}

} // namespace zephrin::agent
