#include "app/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <sys/resource.h>

namespace zephrin::app {

void fatal(std::string_view message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(FATAL_EXIT_STATUS);
}

std::string refused_startup_text(std::string_view step, int error_number, std::string_view what)
{
    if (error_number == EMFILE) {
        rlimit descriptors {};
        if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
            return fmt::format("{}: the limit of {} open files for the process is reached (ulimit -n): {}", step,
                descriptors.rlim_cur, what);
    }
    if (error_number == ENFILE)
        return fmt::format("{}: the system's limit of open files is reached: {}", step, what);
    return fmt::format("{}: {}", step, what);
}

} // namespace zephrin::app
