#pragma once

#include "base/process.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/types.h>

namespace zephrin::test_support {

// Run options for a script of /bin/sh.
inline process::RunOptions shell(std::string script)
{
    process::RunOptions options;
    options.spawn.program = "/bin/sh";
    options.spawn.arguments = { "-c", std::move(script) };
    return options;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); 0 once the process is gone
// altogether (reaped).
inline char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Running, or stopped, but not a zombie: a zombie still answers kill(0).
inline bool process_alive(pid_t pid)
{
    char state = process_state(pid);
    return state != 0 && state != 'Z';
}

// The parent's pid; 0 once the process is gone.
inline pid_t parent_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    auto close = line.rfind(')');
    char state = 0;
    int parent = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return parent;
}

} // namespace zephrin::test_support
