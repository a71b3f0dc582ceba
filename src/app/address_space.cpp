#include "app/address_space.h"

#include "app/fatal.h"

#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zephrin::app {

namespace {

    // Measured on Debian 12's WebKitGTK 4.1 as the smallest limit at which a start answers
    // its first call (on the desktop: loads its start page) and ends cleanly, held to 1,
    // 2, 4, 8 and 15 processors, and rounded up. Headless, the web view's libraries are loaded but no web view is made:
    // the loader's mappings and the script engine's heap that WebKit's libraries reserve
    // as they start (below some 450 MiB it traps). On the desktop the web context's own
    // reservations come on top (at 5,750 MiB with 15 processors the process still aborts
    // without a word; at 6,000 MiB it starts).
    constexpr uint64_t HEADLESS_BASE_MIB = 520;
    constexpr uint64_t DESKTOP_BASE_MIB = 5850;
    // A worker thread's stack (8 MiB) and its share of the heap's arenas.
    constexpr uint64_t PER_PROCESSOR_MIB = 9;

    unsigned usable_processors()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            if (int count = CPU_COUNT(&set); count > 0)
                return static_cast<unsigned>(count);
        }
        long const online = ::sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<unsigned>(online) : 1;
    }

} // namespace

uint64_t address_space_needed_mib(StartBackend backend, unsigned processors)
{
    uint64_t const base = backend == StartBackend::Desktop ? DESKTOP_BASE_MIB : HEADLESS_BASE_MIB;
    return base + PER_PROCESSOR_MIB * (processors ? processors : 1);
}

std::optional<size_t> address_space_refusal(
    char* buffer, size_t size, std::optional<uint64_t> limit_bytes, StartBackend backend, unsigned processors)
{
    if (!limit_bytes)
        return std::nullopt;
    uint64_t const needed = address_space_needed_mib(backend, processors);
    if (*limit_bytes >= needed * 1024 * 1024)
        return std::nullopt;
    int const written = std::snprintf(buffer, size,
        "cannot start the program: its address space is limited to %llu MiB (ulimit -v), and a start %s needs "
        "%llu MiB with %u processors\n",
        static_cast<unsigned long long>(*limit_bytes / (1024 * 1024)),
        backend == StartBackend::Desktop ? "on the desktop" : "with --headless",
        static_cast<unsigned long long>(needed), processors);
    if (written < 0)
        return std::nullopt;
    return std::min(static_cast<size_t>(written), size - 1);
}

void check_address_space_for_startup(int argc, char** argv)
{
    rlimit space {};
    if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY)
        return;
    StartBackend backend = StartBackend::Desktop;
    for (int at = 1; at < argc && argv; ++at) {
        if (argv[at] && std::strcmp(argv[at], "--headless") == 0)
            backend = StartBackend::Headless;
    }
    char text[256];
    auto const length = address_space_refusal(text, sizeof text, space.rlim_cur, backend, usable_processors());
    if (!length)
        return;
    for (size_t done = 0; done < *length;) {
        ssize_t const wrote = ::write(STDERR_FILENO, text + done, *length - done);
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    ::_exit(FATAL_EXIT_STATUS);
}

} // namespace zephrin::app
