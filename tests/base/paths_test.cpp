#include "base/paths.h"
#include "base/process.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace zephrin;

// The proxy commands set and remove variables on one thread while commands on others
// resolve folders. setenv may move the table a getenv walks, so a look-up that skips
// the environment's lock reads freed memory: this crashed the program.
TEST(Paths, folder_look_ups_stay_safe_while_another_thread_changes_variables)
{
    std::string const home = paths::home_dir().string();
    std::atomic<bool> stop { false };
    std::vector<std::thread> changers;
    for (int t = 0; t < 4; ++t) {
        changers.emplace_back([t] {
            auto name = "ZEPHRIN_PATHS_TEST_" + std::to_string(t);
            for (int i = 0; i < 200000; ++i) {
                auto lock = process::lock_environment();
                if (i % 2)
                    ::setenv(name.c_str(), "1", 1);
                else
                    ::unsetenv(name.c_str());
            }
        });
    }
    std::vector<std::thread> readers;
    std::atomic<int> wrong { 0 };
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                if (paths::home_dir().string() != home || paths::config_dir().empty())
                    ++wrong;
            }
        });
    }
    for (auto& changer : changers)
        changer.join();
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrong, 0);
}
