#include "core/updater/folder_entries.h"

#include "base/files/fd.h"
#include "base/text/random.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace zephrin::updater {

ErrorOr<std::vector<std::string>> read_entry_names(int folder)
{
    auto failed = [](int error_number) { return make_error(Error::from_errno("", error_number)); };
    int listing_fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0)
        return failed(errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        int const code = errno;
        ::close(listing_fd);
        return failed(code);
    }
    // The duplicate shares its offset with `folder`, which an earlier listing moved.
    ::rewinddir(listing);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    int const code = errno;
    ::closedir(listing);
    if (code != 0)
        return failed(code);
    return names;
}

std::vector<std::string> entry_names(int folder)
{
    return read_entry_names(folder).value_or(std::vector<std::string> {});
}

bool remove_folder_contents(int folder)
{
    // The folders being emptied, the deepest last, each with the names still to remove;
    // the names are read first so the removals do not disturb the listing.
    struct Level {
        UniqueFd fd;
        std::vector<std::string> names;
        size_t next = 0;
    };
    std::vector<Level> levels;
    levels.push_back({ UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0)), {}, 0 });
    if (!levels.back().fd)
        return false;
    auto top = read_entry_names(levels.back().fd.get());
    if (!top)
        return false;
    levels.back().names = std::move(*top);
    bool whole = true;
    while (!levels.empty()) {
        auto& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            // The folder just emptied, by its name in the folder that holds it: a folder
            // is removed only when empty, so whatever stands there now loses nothing.
            if (!levels.empty()
                && ::unlinkat(levels.back().fd.get(), levels.back().names[levels.back().next - 1].c_str(), AT_REMOVEDIR)
                    != 0)
                whole = false;
            continue;
        }
        int const at = level.fd.get();
        std::string const& name = level.names[level.next++];
        // Anything but a folder goes with its name, a link as a link.
        if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        if (errno != EISDIR && errno != EPERM) {
            whole = false;
            continue;
        }
        if (levels.size() >= FOLDER_DEPTH_LIMIT) {
            // Moved up to the top folder, from the descriptor of one to the other, and
            // removed from there in its turn: the walk holds no more descriptors than
            // the limit however deep the tree goes.
            auto moved = ".deep-" + random_hex(8);
            if (::renameat(at, name.c_str(), levels.front().fd.get(), moved.c_str()) == 0)
                levels.front().names.push_back(std::move(moved));
            else
                whole = false;
            continue;
        }
        UniqueFd inner(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner) {
            // Swapped for a link or a file since: that goes as it is.
            if ((errno != ELOOP && errno != ENOTDIR) || ::unlinkat(at, name.c_str(), 0) != 0)
                whole = false;
            continue;
        }
        auto names = read_entry_names(inner.get());
        if (!names) {
            whole = false;
            continue;
        }
        levels.push_back({ std::move(inner), std::move(*names), 0 });
    }
    return whole;
}

} // namespace zephrin::updater
