/*
 * Turns a mix of chosen files and folders into one flat list of files, each with its path on disk
 * and the name it is uploaded under. Items are taken in the order given; a folder goes to a Walk,
 * which recurses and appends to the same list. Any failure discards what was gathered, so a caller
 * gets the whole selection or an error.
 */
#include "core/upload/upload_selection.h"

#include "base/files/fd.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>

namespace zephrin::upload {

namespace {

    // Folders nested deeper than this are refused rather than walked: a hostile tree
    // must not exhaust the stack.
    constexpr int MAX_DEPTH = 256;

    std::string failure(std::string_view words, std::string_view path, int error)
    {
        return fmt::format("{} {}: {}", words, path, os_error_text(error));
    }

    // The result names a top-level item: it is the whole relative path of a single file, or the
    // first part of the relative path of the files below a folder.
    std::string final_name(std::string const& path)
    {
        auto name = std::filesystem::path(path).filename().string();
        if (name.empty() || name == "." || name == "..") {
            // A root or a path ending in a separator: the whole path stands for it.
            auto trimmed = std::filesystem::path(path).lexically_normal().filename().string();
            return trimmed.empty() ? path : trimmed;
        }
        return name;
    }

    // Avoids a doubled separator when the folder is "/" or was given with a slash at its end.
    std::string join(std::string const& folder, std::string const& name)
    {
        if (!folder.empty() && folder.back() == '/')
            return folder + name;
        return folder + "/" + name;
    }

    // The members refer to the caller's variables, so a Walk must not outlive the loop turn that
    // makes it. The list is shared by all selected items, which is how their files end up in one
    // sequence.
    struct Walk {
        std::string const& root;
        std::string const& base;
        std::vector<PreparedUploadFile>& list;
        PrintLine const& print;

        // All names are read and the handle is closed before any subfolder is entered, so one
        // directory handle is open at a time however deep the tree goes.
        ErrorOr<void> collect(std::string const& folder, int depth)
        {
            // The selected folder is depth 0, so 256 levels below it are still read and the next
            // one fails the whole selection.
            if (depth > MAX_DEPTH)
                return make_error(failure("Failed to read directory", folder, ELOOP));
            DIR* handle = ::opendir(folder.c_str());
            if (!handle)
                return make_error(failure("Failed to read directory", folder, errno));
            std::vector<std::string> names;
            while (true) {
                // readdir returns null both at the end and on failure; errno tells them apart only
                // if it was cleared before the call.
                errno = 0;
                dirent* entry = ::readdir(handle);
                if (!entry) {
                    // Saved before closedir, which may set errno itself.
                    int error = errno;
                    ::closedir(handle);
                    if (error != 0)
                        return make_error(failure("Failed to read entry in", folder, error));
                    break;
                }
                std::string_view name = entry->d_name;
                if (name != "." && name != "..")
                    names.emplace_back(name);
            }
            // Byte order of UTF-8 is code-point order.
            std::sort(names.begin(), names.end());
            for (auto const& name : names) {
                auto path = join(folder, name);
                struct stat info { };
                // lstat describes the link and not its target; with stat the link test below would
                // never match, and a link to a parent folder would be walked in circles.
                if (::lstat(path.c_str(), &info) != 0)
                    return make_error(failure("Failed to inspect path", path, errno));
                if (S_ISLNK(info.st_mode)) {
                    print(fmt::format(
                        "⚠️ Skipping symlink during upload preparation: {}", unicode::decode_utf8_lossy(path)));
                    continue;
                }
                if (S_ISDIR(info.st_mode)) {
                    TRY(collect(path, depth + 1));
                    continue;
                }
                // With root "/home/a/docs" and base "docs", the file "/home/a/docs/img/x.png"
                // gives "img/x.png" here and "docs/img/x.png" as its relative path.
                auto below
                    = unicode::decode_utf8_lossy(std::filesystem::path(path).lexically_relative(root).generic_string());
                if (below == ".")
                    below.clear();
                std::string relative = below.empty() ? base : base.empty() ? below : base + "/" + below;
                list.push_back({ unicode::decode_utf8_lossy(path), std::move(relative) });
            }
            return {};
        }
    };

} // namespace

ErrorOr<std::vector<PreparedUploadFile>> prepare_upload_selection(
    std::vector<std::string> const& paths, PrintLine const& print)
{
    std::vector<PreparedUploadFile> list;
    for (auto const& path : paths) {
        struct stat info { };
        // A NUL would cut the path short in lstat, so another file would be examined.
        if (path.find('\0') != std::string::npos)
            return make_error(failure("Failed to access", path, EINVAL));
        if (::lstat(path.c_str(), &info) != 0)
            return make_error(failure("Failed to access", path, errno));
        if (S_ISLNK(info.st_mode)) {
            print(
                fmt::format("⚠️ Skipping symlink during upload preparation: {}", unicode::decode_utf8_lossy(path)));
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            print(fmt::format("📁 Expanding directory for upload: {}", unicode::decode_utf8_lossy(path)));
            // Has to be a named variable: the Walk below keeps a reference to it.
            auto base = unicode::decode_utf8_lossy(final_name(path));
            Walk walk { path, base, list, print };
            TRY(walk.collect(path, 0));
            continue;
        }
        list.push_back({ unicode::decode_utf8_lossy(path), unicode::decode_utf8_lossy(final_name(path)) });
    }
    // Reached when nothing was selected, or when the selection held just links and folders without
    // files. A successful result is therefore never empty.
    if (list.empty())
        return make_error("No files found in the selected items");
    return list;
}

} // namespace zephrin::upload
