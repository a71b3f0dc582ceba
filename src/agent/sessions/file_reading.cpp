/*
 * Turns file-system failures into an empty optional or a shorter list, dropping the error code;
 * the functions share no state.
 */
#include "agent/sessions/file_reading.h"

#include "base/files/file_read.h"

#include <cerrno>
#include <sys/stat.h>

namespace zephrin::agent {

std::optional<std::string> read_capped_file(std::filesystem::path const& file, uint64_t limit)
{
    auto text = read_file_at_most(file, limit);
    if (!text)
        return {};
    return std::move(*text);
}

std::vector<std::filesystem::path> list_folder(std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error)
        return entries;
    // The error_code form of increment reports a failure midway without throwing, which keeps the
    // entries already gathered.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        entries.push_back(it->path());
    }
    return entries;
}

std::optional<FileTime> modification_time(std::filesystem::path const& file)
{
    struct stat metadata { };
    if (::stat(file.c_str(), &metadata) != 0)
        return {};
    // Nanoseconds count forward even before 1970: half a second before it is seconds -1,
    // nanoseconds 500000000, and milliseconds() gives -500.
    return FileTime { static_cast<int64_t>(metadata.st_mtim.tv_sec), static_cast<int64_t>(metadata.st_mtim.tv_nsec) };
}

std::optional<uint64_t> size_of_path(std::filesystem::path const& path)
{
    struct stat metadata { };
    // st_size is signed; cast unchecked, -1 would become 18446744073709551615.
    if (::stat(path.c_str(), &metadata) != 0 || metadata.st_size < 0)
        return {};
    return static_cast<uint64_t>(metadata.st_size);
}

} // namespace zephrin::agent
