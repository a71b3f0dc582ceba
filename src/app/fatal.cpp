#include "app/fatal.h"

#include "base/process/descriptors.h"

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

namespace {

    // What a start opens before its first window (the reactors and their wake-ups, the
    // control groups, the instance lock, the signals' pipe, the socket of the second
    // start), with a few to spare.
    constexpr rlim_t STARTUP_DESCRIPTORS = 16;

} // namespace

void require_descriptors_for_startup(size_t given)
{
    rlimit descriptors {};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
        return;
    if (descriptors.rlim_cur >= given + STARTUP_DESCRIPTORS)
        return;
    fatal(fmt::format("cannot start the program: the limit of {} open files for the process is reached (ulimit -n): "
                      "a start needs {} beside the {} it was given",
        descriptors.rlim_cur, STARTUP_DESCRIPTORS, given));
}

std::string refused_startup_text(std::string_view step, int error_number, std::string_view what)
{
    if (error_number == EMFILE)
        return fmt::format("{}: {}: {}", step, descriptors::limit_reached_text(), what);
    if (error_number == ENFILE)
        return fmt::format("{}: the system's limit of open files is reached: {}", step, what);
    return fmt::format("{}: {}", step, what);
}

} // namespace zephrin::app
