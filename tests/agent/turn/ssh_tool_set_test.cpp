/*
 * Checks that the tool set carries a server summary only while ssh_run is enabled and the
 * configuration file lists a server. The runtime settings are global, so the last step resets them
 * for the tests that follow.
 */
#include "agent/runtime/runtime_settings.h"
#include "agent/turn/tool_set.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent;
using test_support::TempDir;

TEST(SshToolSet, the_tool_set_summarises_the_servers_only_with_ssh_run)
{
    TempDir dir;
    std::ofstream(dir.path / "ssh.json", std::ios::trunc) << R"({"servers":[{"name":"prod","host":"db1"}]})";
    agent_runtime_settings_set({ .ssh_config_file = dir.path / "ssh.json" });

    auto with = agent_build_tools({});
    EXPECT_EQ(with.tools.back()->name(), "ssh_run");
    ASSERT_TRUE(with.ssh_summary);
    EXPECT_TRUE(with.ssh_summary->ends_with("- prod (db1)"));
    EXPECT_FALSE(agent_build_tools({ "ssh_run" }).ssh_summary);

    // The same path is rewritten under unchanged settings, so the next build has to read the file
    // anew.
    std::ofstream(dir.path / "ssh.json", std::ios::trunc) << R"({"servers":[]})";
    EXPECT_FALSE(agent_build_tools({}).ssh_summary);
    agent_runtime_settings_set({});
}
