#include "base/files/folder_beneath.h"

#include "base/text/ascii.h"

#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zephrin {

namespace {

    // The kernel gives up after 40 links on one lookup; so does the walk.
    constexpr int MAX_LINKS = 40;

    // Puts the components of `text` in front of those still to walk, in their order.
    void walk_next(std::deque<std::string>& pending, std::string_view text)
    {
        std::vector<std::string> pieces;
        for (auto piece : ascii::split_non_empty(text, '/')) {
            if (piece != ".")
                pieces.emplace_back(piece);
        }
        pending.insert(pending.begin(), pieces.begin(), pieces.end());
    }

    // The part of an absolute link target below the root, compared component by
    // component; none when the target does not start with the root. A ".." in the part
    // that names the root is taken as no match rather than resolved.
    std::optional<std::string_view> below_root(std::string_view root_path, std::string_view target)
    {
        auto root_pieces = ascii::split_non_empty(root_path, '/');
        if (root_path.empty() || root_path.front() != '/')
            return std::nullopt;
        size_t at = 0;
        for (auto piece : root_pieces) {
            while (at < target.size() && target[at] == '/')
                ++at;
            size_t end = target.find('/', at);
            if (end == std::string_view::npos)
                end = target.size();
            if (target.substr(at, end - at) != piece)
                return std::nullopt;
            at = end;
        }
        return target.substr(at);
    }

} // namespace

ErrorOr<FolderBeneath> open_folder_beneath(
    int root, std::string_view root_path, std::string_view relative, MakeFolders make, mode_t mode)
{
    auto failed = [](int error_number) { return make_error(Error::from_errno("", error_number)); };
    if ((!relative.empty() && relative.front() == '/') || relative.find('\0') != std::string_view::npos)
        return failed(EINVAL);

    // The folders walked so far, the deepest last; the root is not among them.
    std::vector<UniqueFd> folders;
    std::vector<std::string> names;
    auto current = [&] { return folders.empty() ? root : folders.back().get(); };
    std::deque<std::string> pending;
    walk_next(pending, relative);
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (folders.empty())
                return failed(EXDEV);
            folders.pop_back();
            names.pop_back();
            continue;
        }

        int const flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(current(), name.c_str(), flags));
        if (!next && errno == ENOENT && make == MakeFolders::Yes) {
            if (::mkdirat(current(), name.c_str(), mode) != 0 && errno != EEXIST)
                return failed(errno);
            // Opened again by the same rule: what stands at the name now is what counts.
            next.reset(::openat(current(), name.c_str(), flags));
        }
        if (next) {
            folders.push_back(std::move(next));
            names.push_back(std::move(name));
            continue;
        }

        int const open_error = errno;
        std::array<char, PATH_MAX> buffer {};
        ssize_t length = ::readlinkat(current(), name.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return failed(errno == EINVAL ? open_error : errno);
        if (static_cast<size_t>(length) >= buffer.size())
            return failed(ENAMETOOLONG);
        if (++links > MAX_LINKS)
            return failed(ELOOP);
        std::string_view target(buffer.data(), static_cast<size_t>(length));
        if (target.empty())
            return failed(ENOENT);
        if (target.front() == '/') {
            auto below = below_root(root_path, target);
            if (!below)
                return failed(EXDEV);
            folders.clear();
            names.clear();
            walk_next(pending, *below);
        } else {
            walk_next(pending, target);
        }
    }

    FolderBeneath opened;
    if (folders.empty()) {
        opened.fd.reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
        if (!opened.fd)
            return failed(errno);
    } else {
        opened.fd = std::move(folders.back());
    }
    for (auto const& name : names) {
        if (!opened.path.empty())
            opened.path += '/';
        opened.path += name;
    }
    return opened;
}

} // namespace zephrin
