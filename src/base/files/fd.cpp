#include "base/files/fd.h"

#include <cerrno>
#include <unistd.h>

namespace zephrin {

void UniqueFd::reset(int fd)
{
    if (fd < 0)
        fd = -1;
    if (fd == m_fd)
        return;
    // Linux releases the descriptor even when close() fails with EINTR; retrying could
    // close one that another thread has opened since.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

ErrorOr<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return make_error(Error::from_errno("", errno));
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

} // namespace zephrin
