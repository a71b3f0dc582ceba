#pragma once

// What the bench's C++ drivers share: ending on a failure, reading a count, and the CPU
// time and the scheduler's and system calls' counts of the side they drive.

#include <cerrno>
#include <charconv>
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

// A count given on the command line; anything but digits ends the driver.
inline uint64_t count_of(char const* text)
{
    uint64_t value = 0;
    auto parsed = std::from_chars(text, text + std::strlen(text), value);
    if (parsed.ec != std::errc() || *parsed.ptr != '\0')
        fail("a count must be a number");
    return value;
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

// Counts of every thread of a process that the machine's load does not set: how often
// its threads went to sleep (voluntary switches: each a wake-up owed later), how often
// the scheduler took the processor from them, and its read-like and write-like system
// calls (those that fail included).
struct TaskCounts {
    uint64_t voluntary_switches = 0;
    uint64_t involuntary_switches = 0;
    uint64_t read_calls = 0;
    uint64_t write_calls = 0;
};

inline TaskCounts counts_of(pid_t pid)
{
    TaskCounts counts;
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks)
        return counts;
    auto read_named = [](std::string const& path, auto&& take) {
        FILE* file = std::fopen(path.c_str(), "r");
        if (!file)
            return;
        char line[256];
        while (std::fgets(line, sizeof line, file)) {
            std::string_view text(line);
            size_t colon = text.find(':');
            if (colon == std::string_view::npos)
                continue;
            unsigned long long value = 0;
            std::string_view rest = text.substr(colon + 1);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
                rest.remove_prefix(1);
            std::from_chars(rest.data(), rest.data() + rest.size(), value);
            take(text.substr(0, colon), value);
        }
        std::fclose(file);
    };
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string task = folder + "/" + entry->d_name;
        read_named(task + "/status", [&](std::string_view name, uint64_t value) {
            if (name == "voluntary_ctxt_switches")
                counts.voluntary_switches += value;
            else if (name == "nonvoluntary_ctxt_switches")
                counts.involuntary_switches += value;
        });
        read_named(task + "/io", [&](std::string_view name, uint64_t value) {
            if (name == "syscr")
                counts.read_calls += value;
            else if (name == "syscw")
                counts.write_calls += value;
        });
    }
    ::closedir(tasks);
    return counts;
}

} // namespace bench_driver
