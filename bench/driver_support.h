#pragma once

// What the bench's C++ drivers share: ending on a failure, and the CPU time of the side
// they drive.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace bench_driver {

[[noreturn]] inline void fail(std::string_view what)
{
    std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(what.size()), what.data());
    std::exit(2);
}

[[noreturn]] inline void fail_errno(char const* what)
{
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, std::strerror(errno));
    std::exit(2);
}

// CPU time of every thread of a process, in ns, from the scheduler's own counters
// (exact, unlike the tick-sampled rusage).
inline uint64_t cpu_ns_of(pid_t pid)
{
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks)
        return 0;
    uint64_t total = 0;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string path = folder + "/" + entry->d_name + "/schedstat";
        FILE* file = std::fopen(path.c_str(), "r");
        if (!file)
            continue;
        unsigned long long ran = 0;
        if (std::fscanf(file, "%llu", &ran) == 1)
            total += ran;
        std::fclose(file);
    }
    ::closedir(tasks);
    return total;
}

} // namespace bench_driver
