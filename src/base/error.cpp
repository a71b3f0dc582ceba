/*
 * Turns errno values into text and into an ErrorKind; Error::from_errno() joins the two into one
 * error.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace zephrin {

std::string os_error_text(int error_number)
{
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

ErrorKind error_kind_of_errno(int error_number)
{
    // ENOTDIR counts as not found because a path that runs through a non-folder names nothing.
    // Numbers without a case, such as the EISDIR and EFBIG of read_file_at_most(), become Io.
    switch (error_number) {
    case ENOENT:
    case ENOTDIR:
        return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return ErrorKind::PermissionDenied;
    case EEXIST:
        return ErrorKind::AlreadyExists;
    case ETIMEDOUT:
        return ErrorKind::Timeout;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return ErrorKind::Connect;
    case ECANCELED:
        return ErrorKind::Cancelled;
    case ENOTSUP:
    case ENOSYS:
        return ErrorKind::Unsupported;
    case EINVAL:
    case ENAMETOOLONG:
        return ErrorKind::InvalidInput;
    default:
        return ErrorKind::Io;
    }
}

} // namespace zephrin
