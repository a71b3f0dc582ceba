#include "agent/sessions/file_reading.h"

#include "base/fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::agent {

std::optional<std::string> read_capped_file(std::filesystem::path const& file, uint64_t limit)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return {};
    struct stat metadata { };
    if (::fstat(fd.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode) || metadata.st_size < 0
        || static_cast<uint64_t>(metadata.st_size) > limit)
        return {};

    std::string text;
    text.resize(static_cast<size_t>(metadata.st_size) + 1);
    size_t length = 0;
    while (true) {
        if (length == text.size()) {
            // The file grew since fstat; follow it, but only up to the limit.
            if (text.size() > limit)
                return {};
            text.resize(std::min<uint64_t>(text.size() * 2, limit + 1));
        }
        ssize_t n = ::read(fd.get(), text.data() + length, text.size() - length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {};
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    if (length > limit)
        return {};
    text.resize(length);
    return text;
}

std::vector<std::filesystem::path> list_folder(std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error)
        return entries;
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
    return FileTime { static_cast<int64_t>(metadata.st_mtim.tv_sec), static_cast<int64_t>(metadata.st_mtim.tv_nsec) };
}

std::optional<uint64_t> size_of_path(std::filesystem::path const& path)
{
    struct stat metadata { };
    if (::stat(path.c_str(), &metadata) != 0 || metadata.st_size < 0)
        return {};
    return static_cast<uint64_t>(metadata.st_size);
}

} // namespace zephrin::agent
