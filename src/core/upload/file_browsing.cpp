/*
 * Reads folders for a file picker and expands dropped paths into a flat list of files, with the
 * results as JSON. The picker starts from a few known places and then lists one folder at a time,
 * passing over entries it cannot stat. The drop collection walks whole trees under limits on
 * files, bytes and entries, and gives up with an error at the first failure instead of returning
 * part of a tree. Both follow symbolic links and share the helpers for joining, naming and reading
 * folders.
 */
#include "core/upload/file_browsing.h"

#include "base/files/paths.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace zephrin::upload {

namespace {

    // File names are arbitrary bytes on disk, while JSON text must be Unicode. System calls get
    // the raw path; the decoded form is for output and sorting.
    std::string lossy(std::string_view text) { return unicode::decode_utf8_lossy(text); }

    bool is_folder(std::filesystem::path const& path)
    {
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    std::string join(std::string const& folder, std::string const& name)
    {
        if (folder.empty() || folder.back() == '/')
            return folder + name;
        return folder + "/" + name;
    }

    // unique_ptr skips its deleter for a null pointer, so a failed opendir needs no closing.
    struct Closer {
        void operator()(DIR* handle) const { ::closedir(handle); }
    };
    using Directory = std::unique_ptr<DIR, Closer>;

    // Entry names, in the order the system gives them; entries that fail are passed over.
    std::vector<std::string> entry_names(DIR* handle)
    {
        // Names are copied because the next readdir may overwrite the entry. A null ends the loop
        // both at the end of the folder and on a read error, so the names read so far are
        // returned.
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(handle)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        return names;
    }

    // stat() with links followed; a path holding a NUL names nothing. The errno value
    // of the failure, or 0.
    int stat_following(std::string const& path, struct stat& info)
    {
        // c_str() would end at the NUL, and stat would then answer for a shorter, different path.
        if (path.find('\0') != std::string::npos)
            return EINVAL;
        return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
    }

    // Trailing slashes go first because filename() of "/a/b/" is empty; trimmed, it gives "b". For
    // "/" the result is empty, and callers supply a name of their own.
    std::string last_component(std::string const& path)
    {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        auto name = std::filesystem::path(trimmed).filename().string();
        return name;
    }

} // namespace

PickerPlaces picker_places_of_this_user()
{
    return { paths::home_dir(), paths::desktop_dir(), paths::document_dir(), paths::download_dir() };
}

OrderedJson picker_roots(PickerPlaces const& places)
{
    OrderedJson roots = OrderedJson::array();
    auto add = [&](std::filesystem::path const& folder, std::string_view kind) {
        // Places that are unset or not folders are left out. Two places that point to the same
        // folder are both listed, each with its own kind.
        if (folder.empty() || !is_folder(folder))
            return;
        auto name = last_component(folder.string());
        OrderedJson root;
        root["name"] = lossy(name.empty() || name == "/" ? folder.string() : name);
        root["path"] = lossy(folder.string());
        root["kind"] = std::string(kind);
        roots.push_back(std::move(root));
    };
    add(places.home, "home");
    add(places.desktop, "desktop");
    add(places.documents, "documents");
    add(places.downloads, "downloads");
    add("/", "drive");
    return roots;
}

ErrorOr<OrderedJson> list_directory(std::string const& path)
{
    struct stat info { };
    if (int error = stat_following(path, info); error != 0)
        return make_error(fmt::format("Cannot access {}: {}", path, os_error_text(error)));
    if (!S_ISDIR(info.st_mode))
        return make_error(fmt::format("{} is not a directory", path));
    Directory handle(::opendir(path.c_str()));
    if (!handle)
        return make_error(fmt::format("Cannot read {}: {}", path, os_error_text(errno)));

    // The lower-case key is made once per entry, so the sort does not convert names at each
    // comparison.
    struct Entry {
        std::string name;
        std::string path;
        bool is_dir;
        uint64_t size;
        std::string key;
    };
    std::vector<Entry> entries;
    for (auto& name : entry_names(handle.get())) {
        auto entry_path = join(path, name);
        struct stat entry_info { };
        // A dangling link, or an entry gone or closed to us meanwhile, is left out.
        if (::stat(entry_path.c_str(), &entry_info) != 0)
            continue;
        bool folder = S_ISDIR(entry_info.st_mode);
        auto shown = lossy(name);
        // The key has to be made before `shown` is moved into the entry below.
        auto key = unicode::to_lower(shown);
        entries.push_back({ std::move(shown), lossy(entry_path), folder,
            folder ? 0 : static_cast<uint64_t>(entry_info.st_size), std::move(key) });
    }
    // Folders come first, then names without regard to case. "A.txt" and "a.txt" have equal keys
    // and keep the order in which the system gave them.
    std::stable_sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
        if (a.is_dir != b.is_dir)
            return a.is_dir;
        return a.key < b.key;
    });

    OrderedJson list = OrderedJson::array();
    for (auto const& entry : entries) {
        OrderedJson item;
        item["name"] = entry.name;
        item["path"] = entry.path;
        item["is_dir"] = entry.is_dir;
        item["size"] = entry.is_dir ? OrderedJson() : OrderedJson(entry.size);
        item["hidden"] = entry.name.starts_with('.');
        list.push_back(std::move(item));
    }
    // Without the trim, the parent of "/home/u/" would come out as "/home/u" instead of "/home".
    // The root and a bare relative name such as "docs" get a null parent.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    auto parent = std::filesystem::path(trimmed).parent_path().string();
    OrderedJson listing;
    listing["path"] = path;
    listing["parent"] = (parent.empty() || trimmed == "/") ? OrderedJson() : OrderedJson(lossy(parent));
    listing["entries"] = std::move(list);
    return listing;
}

ErrorOr<OrderedJson> collect_drop_paths(std::vector<std::string> const& paths, DropLimits limits)
{
    constexpr std::string_view TOO_LARGE = "FILE_COLLECTION_LIMIT: attachment folder too large";
    // A limit of zero is refused; it does not mean unlimited.
    if (limits.max_files == 0 || limits.max_bytes == 0 || limits.max_entries == 0)
        return make_error("FILE_COLLECTION_LIMIT: invalid collection limits");
    struct Item {
        std::string path;
        std::string relative;
    };
    std::vector<Item> queue;
    for (auto const& path : paths) {
        // This name heads the relative paths of all that is found below: dropping "/x/docs" gives
        // "docs/a.txt". "/" has no name to use and ".." would point upwards, so both become
        // "file".
        auto name = last_component(path);
        if (name.empty() || name == "/" || name == "..")
            name = "file";
        queue.push_back({ path, lossy(name) });
    }
    // The dropped paths count as entries too. With max_entries at 3, one folder holding three
    // files reaches 1 + 3 = 4 and fails.
    uint64_t entries = paths.size();
    if (entries > limits.max_entries)
        return make_error("FILE_COLLECTION_LIMIT: too many selected entries");

    // This holds folders alone: a file that is dropped twice is listed and counted twice.
    std::set<std::string> visited;
    uint64_t files = 0;
    uint64_t bytes = 0;
    OrderedJson collected = OrderedJson::array();
    // The queue grows while it is walked: breadth first, by position.
    for (size_t position = 0; position < queue.size(); ++position) {
        // The item is copied because push_back below may move the queue's storage, which would
        // leave a reference dangling.
        Item item = queue[position];
        struct stat info { };
        if (int error = stat_following(item.path, info); error != 0)
            return make_error(fmt::format("Cannot access {}: {}", item.path, os_error_text(error)));
        if (!S_ISDIR(info.st_mode)) {
            if (files >= limits.max_files)
                return make_error(std::string(TOO_LARGE));
            uint64_t size = static_cast<uint64_t>(info.st_size);
            // The sum stops at the largest value, since a wrapped one would look small and pass
            // the limit. With max_bytes at 100 and 60 collected, a file of 40 fits and one of 41
            // does not.
            uint64_t total = bytes > std::numeric_limits<uint64_t>::max() - size ? std::numeric_limits<uint64_t>::max()
                                                                                 : bytes + size;
            if (total > limits.max_bytes)
                return make_error(std::string(TOO_LARGE));
            bytes = total;
            ++files;
            OrderedJson file;
            file["path"] = lossy(item.path);
            file["relativePath"] = item.relative;
            file["size"] = size;
            collected.push_back(std::move(file));
            continue;
        }
        // realpath gives a folder the same name whichever links led to it, which is what makes the
        // visited check work. It needs a buffer of PATH_MAX bytes.
        char resolved[PATH_MAX];
        if (!::realpath(item.path.c_str(), resolved))
            return make_error(fmt::format("Cannot resolve {}: {}", item.path, os_error_text(errno)));
        // A folder reached twice (given twice, or through a link to an ancestor) is
        // expanded once, which also ends every cycle.
        if (!visited.insert(resolved).second)
            continue;
        Directory handle(::opendir(item.path.c_str()));
        if (!handle)
            return make_error(fmt::format("Cannot read {}: {}", item.path, os_error_text(errno)));
        std::string prefix = item.relative;
        while (!prefix.empty() && prefix.back() == '/')
            prefix.pop_back();
        for (auto& name : entry_names(handle.get())) {
            // Counting before queueing bounds the queue, however many entries a folder holds.
            if (++entries > limits.max_entries)
                return make_error("FILE_COLLECTION_LIMIT: too many discovered entries");
            // The path to open keeps the raw name, and the relative path takes the decoded one.
            queue.push_back({ join(item.path, name), prefix + "/" + lossy(name) });
        }
    }
    return collected;
}

} // namespace zephrin::upload
