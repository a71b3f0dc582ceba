/*
 * Derives the connection ceiling from the process's soft descriptor limit, read anew on each call.
 */
#include "base/http/http_admission.h"

#include <sys/resource.h>

namespace zephrin::http::detail {

size_t connection_ceiling()
{
    rlimit descriptors {};
    // Stands when the limit can't be read or is unlimited, giving 256.
    rlim_t allowed = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
        allowed = descriptors.rlim_cur;
    // A limit of 256 gives 64; one of 8 is raised from 2 to 4.
    return static_cast<size_t>(std::clamp<rlim_t>(allowed / 4, 4, 1024));
}

} // namespace zephrin::http::detail
