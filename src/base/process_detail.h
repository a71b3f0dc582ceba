#pragma once

// Shared between the blocking and the asynchronous runner; not for other users.

#include <cstddef>
#include <sys/types.h>

namespace zephrin::process::detail {

// Writes to a pipe whose reader may have gone; the SIGPIPE that would kill this
// process is held back on this thread and consumed.
ssize_t write_without_sigpipe(int fd, char const* data, size_t size);

} // namespace zephrin::process::detail
