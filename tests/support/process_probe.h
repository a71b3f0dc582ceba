#pragma once

#include "base/process/process.h"

#include <cstdio>
#include <fstream>
#include <optional>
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

// The fields of /proc/<pid>/stat after the program's name, which may itself hold spaces
// and parentheses: " S 1234 ..."; nothing once the process is gone altogether (reaped).
inline std::optional<std::string> stat_fields(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    return line.substr(close + 1);
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); 0 once the process is gone
// altogether (reaped).
inline char process_state(pid_t pid)
{
    auto fields = stat_fields(pid);
    return fields && fields->size() > 1 ? (*fields)[1] : 0;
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
    auto fields = stat_fields(pid);
    char state = 0;
    int parent = 0;
    if (!fields || std::sscanf(fields->c_str(), " %c %d", &state, &parent) != 2)
        return 0;
    return parent;
}

} // namespace zephrin::test_support
