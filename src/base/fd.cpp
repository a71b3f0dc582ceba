#include "base/fd.h"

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

} // namespace zephrin
