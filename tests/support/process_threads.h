#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace zephrin::test_support {

// The thread ids of this process as /proc lists them, to tell which threads are new.
inline std::set<std::string> threads_of_this_process()
{
    std::set<std::string> threads;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task"))
        threads.insert(entry.path().filename());
    return threads;
}

} // namespace zephrin::test_support
