#include "agent/tools/file_access.h"

#include "agent/paths/agent_paths.h"
#include "agent/text/text.h"
#include "agent/tools/workspace_guard.h"
#include "base/files/fd.h"
#include "base/files/folder_beneath.h"
#include "base/text/ascii.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::agent {

namespace {

    // Links followed at the final component of a write before it gives up, as the kernel does.
    constexpr int MAX_WRITE_LINK_HOPS = 40;

    constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

    double text_to_number(std::string_view text)
    {
        text = trim(text);
        if (text.empty())
            return 0;
        bool negative = false;
        std::string_view digits = text;
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (digits == "Infinity")
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        // from_chars also takes "inf" and "nan", which a script does not.
        if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.'))
            return NOT_A_NUMBER;
        double value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (end != digits.data() + digits.size())
            return NOT_A_NUMBER;
        if (error == std::errc::result_out_of_range) {
            // Too large gives infinity and too small zero, as in a script; strtod says which.
            value = std::strtod(std::string(digits).c_str(), nullptr);
        } else if (error != std::errc {}) {
            return NOT_A_NUMBER;
        }
        return negative ? -value : value;
    }

    std::string not_regular_file_message(std::string const& path)
    {
        return fmt::format("not a regular file, open '{}'", path);
    }

    std::string escapes_message(std::string const& path)
    {
        return fmt::format("path escapes the selected workspace through a symlink: {}", path);
    }

    std::string credential_message(std::string const& path)
    {
        return fmt::format("access to credential or private-key files is blocked: {}", path);
    }

    std::unexpected<Error> hard_link_refusal(std::string const& path)
    {
        return make_error(hard_link_refusal_text(path), ErrorKind::PermissionDenied);
    }

    std::string path_basename(std::string const& path)
    {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    // Where the descriptor really points, when the system can say.
    std::optional<std::string> descriptor_path(int fd)
    {
        std::array<char, PATH_MAX> buffer {};
        std::string link = fmt::format("/proc/self/fd/{}", fd);
        ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length <= 0 || static_cast<size_t>(length) >= buffer.size())
            return std::nullopt;
        return std::string(buffer.data(), static_cast<size_t>(length));
    }

    std::unexpected<Error> open_failure(std::string const& path, int error_number)
    {
        return make_error(path_error_message(error_number, "open", path), error_kind_of_errno(error_number));
    }

    // Reads the whole of a file opened without waiting, after judging what it is by its
    // descriptor: a folder, anything but a regular file, a file with other names and one
    // above `max_bytes` are refused before a byte is read.
    ErrorOr<FileContent> read_opened_file(int fd, std::string const& path, uint64_t max_bytes)
    {
        auto fail = [&](int error_number) { return open_failure(path, error_number); };
        struct stat info { };
        if (::fstat(fd, &info) != 0)
            return fail(errno);
        if (S_ISDIR(info.st_mode))
            return fail(EISDIR);
        if (!S_ISREG(info.st_mode))
            return make_error(not_regular_file_message(path), ErrorKind::Unsupported);
        if (has_other_names(info))
            return hard_link_refusal(path);
        if (static_cast<uint64_t>(info.st_size) > max_bytes)
            return fail(EFBIG);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

        FileContent content;
        content.size = static_cast<uint64_t>(info.st_size);
        content.bytes.reserve(static_cast<size_t>(info.st_size));
        std::array<char, 65536> buffer {};
        while (true) {
            ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno);
            }
            if (got == 0)
                break;
            // The file may grow while it is read.
            if (content.bytes.size() + static_cast<size_t>(got) > max_bytes)
                return fail(EFBIG);
            content.bytes.append(buffer.data(), static_cast<size_t>(got));
        }
        return content;
    }

    // Empties the open file and writes `content` in its place.
    ErrorOr<void> overwrite_file(int fd, std::string const& path, std::string_view content)
    {
        if (::ftruncate(fd, 0) != 0)
            return open_failure(path, errno);
        auto written = write_all(fd, content);
        if (!written)
            return open_failure(path, written.error().os_error);
        return {};
    }

    // The components of `path` below `root`, both absolute and normalised; none when the
    // text does not lie at or below the root.
    std::optional<std::string> relative_below(std::string const& root, std::string const& path)
    {
        if (!path_within(root, path))
            return std::nullopt;
        auto root_pieces = ascii::split_non_empty(root, '/');
        auto pieces = ascii::split_non_empty(path, '/');
        std::string relative;
        for (size_t i = root_pieces.size(); i < pieces.size(); ++i) {
            if (!relative.empty())
                relative += '/';
            relative += pieces[i];
        }
        return relative;
    }

    // Walks `path` to its last entry inside the workspace at `root`. The entry's folder is
    // opened from the workspace's own descriptor, component by component (see
    // open_folder_beneath), making the missing ones on the path as written when `make`
    // asks, so a folder swapped for a link after the guard's check can neither take the
    // walk outside nor have folders made through it. `visit` sees the open folder, the
    // entry's name and the path walked so far, and gives the walk's result, or nothing
    // when the entry is a link to follow: its target is then judged like a path the
    // model wrote and walked the same way, up to the kernel's count of links.
    template<typename T, typename Visit>
    ErrorOr<T> walk_workspace_links(
        std::string const& path, std::string const& root, AllowMissing allow_missing, MakeFolders make, Visit visit)
    {
        std::string const lexical_root = path_resolve("", root);
        std::string const real_root = canonical_path_text(lexical_root).value_or(lexical_root);
        UniqueFd root_folder(::open(lexical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root_folder)
            return open_failure(path, errno);

        std::string current = path;
        for (int hop = 0; hop <= MAX_WRITE_LINK_HOPS; ++hop) {
            // The workspace itself has no folder to open it from; it is a folder.
            if (relative_below(lexical_root, current) == std::optional<std::string>(""))
                return open_failure(path, EISDIR);
            std::string parent = path_dirname(current);
            std::string name = path_basename(current);
            auto relative = relative_below(lexical_root, parent);
            if (!relative)
                return make_error(escapes_message(path), ErrorKind::PermissionDenied);
            // Folders are made only on the path as the caller gave it; a link's target
            // is opened as the kernel would open it, in folders that already exist.
            MakeFolders const make_here = hop == 0 ? make : MakeFolders::No;
            auto folder = open_folder_beneath(root_folder.get(), real_root, *relative, make_here);
            if (!folder) {
                int error_number = folder.error().os_error;
                if (error_number == EXDEV)
                    return make_error(escapes_message(path), ErrorKind::PermissionDenied);
                if (make_here == MakeFolders::Yes)
                    return make_error(
                        path_error_message(error_number, "mkdir", parent), error_kind_of_errno(error_number));
                return open_failure(path, error_number);
            }
            // Where the folder really is: a link on the way may have led elsewhere in the
            // workspace, a credential folder among the places.
            std::string const folder_path = path_resolve(lexical_root, folder->path);
            if (is_credential_path(path_resolve(path_resolve(real_root, folder->path), name)))
                return make_error(credential_message(path), ErrorKind::PermissionDenied);
            std::optional<ErrorOr<T>> done = visit(folder->fd, name, current);
            if (done)
                return std::move(*done);

            std::array<char, PATH_MAX> buffer {};
            ssize_t length = ::readlinkat(folder->fd.get(), name.c_str(), buffer.data(), buffer.size());
            if (length < 0 || static_cast<size_t>(length) >= buffer.size())
                return open_failure(path, length < 0 ? errno : ENAMETOOLONG);
            // A relative target counts from the folder that holds the link, as for the kernel.
            std::string next = path_resolve(folder_path, std::string_view(buffer.data(), static_cast<size_t>(length)));
            WorkspacePathOptions options;
            options.allow_missing = allow_missing;
            auto judged = workspace_resolve_path(next, folder_path, root, options);
            if (!judged && judged.error().kind == ErrorKind::InvalidInput)
                return make_error(escapes_message(path), ErrorKind::PermissionDenied);
            if (!judged)
                return make_error(judged.error());
            current = std::move(*judged);
        }
        return open_failure(path, ELOOP);
    }

} // namespace

bool has_other_names(struct stat const& info) { return S_ISREG(info.st_mode) && info.st_nlink > 1; }

std::string hard_link_refusal_text(std::string const& path)
{
    return fmt::format("access to a file with more than one hard link is blocked (another of its names may lie "
                       "outside the selected workspace): {}",
        path);
}

Json const* tool_argument(Json const& arguments, std::string_view name)
{
    if (!arguments.is_object())
        return nullptr;
    auto member = arguments.find(name);
    return member == arguments.end() ? nullptr : &*member;
}

double tool_number_argument(Json const& arguments, std::string_view name, double fallback)
{
    Json const* value = tool_argument(arguments, name);
    if (!value)
        return fallback;
    if (value->is_null())
        return 0;
    if (value->is_boolean())
        return value->get<bool>() ? 1 : 0;
    if (value->is_number())
        return value->get<double>();
    if (value->is_string())
        return text_to_number(value->get_ref<std::string const&>());
    return NOT_A_NUMBER;
}

bool tool_flag_argument(Json const& arguments, std::string_view name)
{
    return tool_value_is_truthy(tool_argument(arguments, name));
}

bool tool_value_is_truthy(Json const* value)
{
    if (!value || value->is_null())
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number()) {
        double number = value->get<double>();
        return number != 0 && !std::isnan(number);
    }
    if (value->is_string())
        return !value->get_ref<std::string const&>().empty();
    return true;
}

std::string tool_path_summary(Json const& arguments) { return js_value_to_text(tool_argument(arguments, "path")); }

Json file_path_property()
{
    return Json {
        { "description", "Path to the file inside the selected workspace, relative to the working directory." },
        { "type", "string" },
    };
}

ErrorOr<FileContent> read_regular_file(std::string const& path, std::string const& root, uint64_t max_bytes)
{
    auto entry = TRY(open_workspace_entry(path, root));
    return read_workspace_entry(entry, path, max_bytes);
}

ErrorOr<FileContent> read_workspace_entry(WorkspaceEntry const& entry, std::string const& path, uint64_t max_bytes)
{
    // A look before the open keeps devices from being opened at all; the check on the
    // descriptor afterwards covers a swap in between.
    struct stat info { };
    if (::fstatat(entry.folder.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)
        && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode))
        return make_error(not_regular_file_message(path), ErrorKind::Unsupported);
    // O_NOFOLLOW: a link put at the name since the entry was opened is refused (ELOOP).
    UniqueFd fd(
        ::openat(entry.folder.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return open_failure(path, errno);
    return read_opened_file(fd.get(), path, max_bytes);
}

ErrorOr<void> write_workspace_file(
    std::string const& path, std::string_view content, std::string const& root, CreateFile create)
{
    auto fail = [&](int error_number) { return open_failure(path, error_number); };
    std::string real_root = canonical_path_text(root).value_or(path_normalize(root));
    auto const allow_missing = create == CreateFile::Yes ? AllowMissing::Yes : AllowMissing::No;
    auto const make = create == CreateFile::Yes ? MakeFolders::Yes : MakeFolders::No;

    using Step = std::optional<ErrorOr<void>>;
    return walk_workspace_links<void>(
        path, root, allow_missing, make, [&](UniqueFd& folder, std::string& name, std::string const& current) -> Step {
            struct stat info { };
            bool exists = ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (exists && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode))
                return S_ISDIR(info.st_mode) ? fail(EISDIR)
                                             : make_error(not_regular_file_message(path), ErrorKind::Unsupported);

            int const flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
            bool created = false;
            UniqueFd file;
            if (create == CreateFile::Yes) {
                file.reset(::openat(folder.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0666));
                created = static_cast<bool>(file);
            }
            if (!file && (create == CreateFile::No || errno == EEXIST))
                file.reset(::openat(folder.get(), name.c_str(), flags));
            if (!file) {
                int error_number = errno;
                bool is_link
                    = ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
                if (error_number != ELOOP || !is_link)
                    return fail(error_number);
                // A link at the end: followed, then opened the same way.
                return std::nullopt;
            }

            auto refuse = [&](Error error) -> ErrorOr<void> {
                if (created)
                    ::unlinkat(folder.get(), name.c_str(), 0);
                return make_error(std::move(error));
            };
            if (::fstat(file.get(), &info) != 0)
                return refuse(Error { path_error_message(errno, "open", path), ErrorKind::Io });
            if (!S_ISREG(info.st_mode))
                return refuse(Error { not_regular_file_message(path), ErrorKind::Unsupported });
            if (has_other_names(info))
                return refuse(hard_link_refusal(path).error());
            // The open did not wait; the writes may.
            ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
            std::string real = descriptor_path(file.get()).value_or(canonical_path_text(current).value_or(current));
            if (!path_within(real_root, real))
                return refuse(Error { escapes_message(path), ErrorKind::PermissionDenied });
            return overwrite_file(file.get(), path, content);
        });
}

ErrorOr<WorkspaceEntry> open_workspace_entry(std::string const& path, std::string const& root)
{
    std::string real_root = canonical_path_text(root).value_or(path_normalize(root));

    using Step = std::optional<ErrorOr<WorkspaceEntry>>;
    return walk_workspace_links<WorkspaceEntry>(path, root, AllowMissing::Yes, MakeFolders::No,
        [&](UniqueFd& folder, std::string& name, std::string const&) -> Step {
            // Judged where the open folder is, not where its path pointed a moment ago.
            auto real = descriptor_path(folder.get());
            if (!real || !path_within(real_root, *real))
                return make_error(escapes_message(path), ErrorKind::PermissionDenied);

            struct stat info { };
            if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode))
                return WorkspaceEntry { std::move(folder), std::move(name) };
            return std::nullopt;
        });
}

ErrorOr<void> replace_workspace_entry(WorkspaceEntry const& entry, std::string const& path, std::string_view content)
{
    auto fail = [&](int error_number) { return open_failure(path, error_number); };
    UniqueFd file(
        ::openat(entry.folder.get(), entry.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file)
        return fail(errno);
    struct stat info { };
    if (::fstat(file.get(), &info) != 0)
        return fail(errno);
    if (!S_ISREG(info.st_mode))
        return make_error(not_regular_file_message(path), ErrorKind::Unsupported);
    if (has_other_names(info))
        return hard_link_refusal(path);
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return overwrite_file(file.get(), path, content);
}

} // namespace zephrin::agent
