#pragma once

#include "base/process/process.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zephrin::test_support {

// How many reads went wrong while four threads set and removed variables (named
// `prefix` and a number) under the environment's lock, as the proxy commands do.
// setenv may move the table a bare getenv walks, so a reader that skips the lock reads
// freed memory: a wrong value or a crash. `read_is_right` runs on four threads of its own
// until the changers are done.
inline int wrong_reads_while_variables_change(std::string const& prefix, std::function<bool()> read_is_right)
{
    std::atomic<bool> stop { false };
    std::vector<std::thread> changers;
    for (int t = 0; t < 4; ++t) {
        changers.emplace_back([name = prefix + std::to_string(t)] {
            for (int i = 0; i < 200000; ++i) {
                auto lock = process::lock_environment();
                if (i % 2)
                    ::setenv(name.c_str(), "1", 1);
                else
                    ::unsetenv(name.c_str());
            }
        });
    }
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                if (!read_is_right())
                    ++wrong;
            }
        });
    }
    for (auto& changer : changers)
        changer.join();
    stop = true;
    for (auto& reader : readers)
        reader.join();
    return wrong;
}

} // namespace zephrin::test_support
