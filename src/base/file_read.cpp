/*
 * Reads a whole regular file into memory under a size limit. The file is opened first and then
 * checked through its descriptor, so the checks and the reads concern the same file even if the
 * path changes meanwhile.
 */
#include "base/file_read.h"

#include "base/fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin {

ErrorOr<std::string> read_file_at_most(std::filesystem::path const& file, uint64_t limit)
{
    return read_file_at_most(file, limit, FollowLinks::Yes);
}

ErrorOr<std::string> read_file_at_most(std::filesystem::path const& file, uint64_t limit, FollowLinks follow)
{
    auto fail = [&](int error_number) { return std::unexpected(Error::from_errno(file.string(), error_number)); };
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (follow == FollowLinks::No)
        flags |= O_NOFOLLOW;
    UniqueFd fd(::open(file.c_str(), flags));
    if (!fd)
        return fail(errno);
    struct stat metadata { };
    if (::fstat(fd.get(), &metadata) != 0)
        return fail(errno);
    if (S_ISDIR(metadata.st_mode))
        return fail(EISDIR);
    if (!S_ISREG(metadata.st_mode) || metadata.st_size < 0)
        return fail(EINVAL);
    if (static_cast<uint64_t>(metadata.st_size) > limit)
        return fail(EFBIG);

    std::string text;
    // The spare byte lets a file of unchanged size reach its end without growing the buffer: 10
    // bytes get room for 11, and the next read returns 0.
    text.resize(static_cast<size_t>(metadata.st_size) + 1);
    size_t length = 0;
    while (true) {
        if (length == text.size()) {
            // The file grew since fstat; follow it, but only up to the limit.
            if (text.size() > limit)
                return fail(EFBIG);
            // One byte past the limit is enough to prove the file too large. With a limit of 100,
            // a buffer of 11 grows to 22, 44, 88 and 101, and filling that fails with EFBIG.
            text.resize(std::min<uint64_t>(text.size() * 2, limit + 1));
        }
        ssize_t n = ::read(fd.get(), text.data() + length, text.size() - length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    if (length > limit)
        return fail(EFBIG);
    text.resize(length);
    return text;
}

} // namespace zephrin
