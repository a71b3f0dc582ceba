#include "base/files/paths.h"
#include "base/process/process.h"

#include "support/environment_churn.h"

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
    EXPECT_EQ(test_support::wrong_reads_while_variables_change("ZEPHRIN_PATHS_TEST_",
                  [&] { return paths::home_dir().string() == home && !paths::config_dir().empty(); }),
        0);
}
