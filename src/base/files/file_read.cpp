/*
 * Reads regular files through a descriptor that is opened first and checked afterwards, so the
 * checks and the reads concern the same file even if its name is pointed elsewhere meanwhile. Both
 * whole-file readers go through one bounded loop, which shares its opening step with the function
 * that hands out a descriptor for streaming. The inner helpers pass back bare errno values, and
 * the public functions add the path or entry name to them.
 */
#include "base/files/file_read.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin {

namespace {

    // Opens `name` (relative to `folder`, or AT_FDCWD) and checks that it is a regular
    // file; its size in `size`. The errno of the failure otherwise.
    std::expected<UniqueFd, int> open_regular(int folder, char const* name, FollowLinks follow, uint64_t& size)
    {
        // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
        int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        if (follow == FollowLinks::No)
            flags |= O_NOFOLLOW;
        UniqueFd fd(::openat(folder, name, flags));
        if (!fd)
            return std::unexpected(errno);
        struct stat metadata { };
        // The errno is copied into the result before `fd` goes out of scope, so the close on the
        // way out cannot change what is reported.
        if (::fstat(fd.get(), &metadata) != 0)
            return std::unexpected(errno);
        if (S_ISDIR(metadata.st_mode))
            return std::unexpected(EISDIR);
        if (!S_ISREG(metadata.st_mode) || metadata.st_size < 0)
            return std::unexpected(EINVAL);
        size = static_cast<uint64_t>(metadata.st_size);
        return fd;
    }

    std::expected<std::string, int> read_at_most(int folder, char const* name, uint64_t limit, FollowLinks follow)
    {
        uint64_t size = 0;
        auto fd = open_regular(folder, name, follow, size);
        if (!fd)
            return std::unexpected(fd.error());
        if (size > limit)
            return std::unexpected(EFBIG);

        std::string text;
        // The spare byte lets an unchanged file reach its end without growing the buffer: 10 bytes
        // get a buffer of 11, the first read can fill 10, and the next has room for 1 and returns
        // 0.
        text.resize(static_cast<size_t>(size) + 1);
        size_t length = 0;
        while (true) {
            if (length == text.size()) {
                // The file grew since fstat; follow it, but only up to the limit.
                if (text.size() > limit)
                    return std::unexpected(EFBIG);
                // Doubling stops at one byte past the limit, enough to tell a file that fits from
                // one that doesn't. With a limit of 100 and a first size of 30, the buffer goes
                // 31, 62, 101; filling all 101 ends in EFBIG.
                text.resize(std::min<uint64_t>(text.size() * 2, limit + 1));
            }
            ssize_t n = ::read(fd->get(), text.data() + length, text.size() - length);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(errno);
            }
            if (n == 0)
                break;
            length += static_cast<size_t>(n);
        }
        if (length > limit)
            return std::unexpected(EFBIG);
        // Drops the unused tail, which is longer than the spare byte if the file shrank after
        // fstat.
        text.resize(length);
        return text;
    }

} // namespace

ErrorOr<std::string> read_file_at_most(std::filesystem::path const& file, uint64_t limit)
{
    return read_file_at_most(file, limit, FollowLinks::Yes);
}

ErrorOr<std::string> read_file_at_most(std::filesystem::path const& file, uint64_t limit, FollowLinks follow)
{
    auto text = read_at_most(AT_FDCWD, file.c_str(), limit, follow);
    if (!text)
        return std::unexpected(Error::from_errno(file.string(), text.error()));
    return std::move(*text);
}

ErrorOr<std::string> read_file_at_most(int folder, char const* name, uint64_t limit, FollowLinks follow)
{
    auto text = read_at_most(folder, name, limit, follow);
    if (!text)
        return std::unexpected(Error::from_errno(name, text.error()));
    return std::move(*text);
}

ErrorOr<UniqueFd> open_regular_file(std::filesystem::path const& file, FollowLinks follow)
{
    uint64_t size = 0;
    auto fd = open_regular(AT_FDCWD, file.c_str(), follow, size);
    if (!fd)
        return std::unexpected(Error::from_errno(file.string(), fd.error()));
    // O_NONBLOCK was needed only for the open; the current flags are fetched first so that the
    // other status flags survive its removal.
    if (int status = ::fcntl(fd->get(), F_GETFL); status < 0 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) < 0)
        return std::unexpected(Error::from_errno(file.string(), errno));
    return std::move(*fd);
}

} // namespace zephrin
