/*
 * Checks which tools are left after names are switched off, and how those names are read from a
 * settings file. The expected lists are ordered, so a changed order fails as well as a missing
 * tool.
 */
#include "agent/runtime/runtime_settings.h"
#include "agent/turn/tool_set.h"
#include "support/temp_dir.h"
#include "tool_names.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zephrin::agent;
using zephrin::agent::test::names;

TEST(ToolSet, switch_off_names_remove_tools_exactly)
{
    EXPECT_EQ(names(default_tools()),
        (std::vector<std::string> { "bash", "read_file", "write_file", "edit_file", "list_dir", "glob", "grep" }));
    struct Case {
        std::vector<std::string> disabled;
        std::vector<std::string> kept;
    };
    // "find", "ls" and "edit" take away glob, list_dir and edit_file, while "glob", "Bash" and
    // "read_file" take away nothing: matching is exact and by the switch-off name.
    Case const cases[] = {
        { { "find", "ls" }, { "bash", "read_file", "write_file", "edit_file", "grep", "ssh_run" } },
        { { "glob", "Bash", "read_file" },
            { "bash", "read_file", "write_file", "edit_file", "list_dir", "glob", "grep", "ssh_run" } },
        { { "bash", "edit", "ssh_run" }, { "read_file", "write_file", "list_dir", "glob", "grep" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(names(agent_build_tools(c.disabled).tools), c.kept);
}

TEST(ToolSet, the_first_settings_file_with_a_list_counts)
{
    zephrin::test_support::TempDir temp { "tool-set" };
    std::filesystem::path const& dir = temp.path;
    agent_runtime_settings_set({ .config_dir = dir });
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // read. Entries that are not strings are dropped, but "" is kept.
    std::ofstream(dir / "settings.json") << R"({"disabledTools":[1,"write",null,""]})";
    EXPECT_EQ(read_disabled_tools(), (std::vector<std::string> { "write", "" }));
    std::ofstream(dir / "settings.json") << R"({"disabledTools":"write"})";
    EXPECT_TRUE(read_disabled_tools().empty());
    // The settings outlive the test, so they are reset before the folder goes away.
    agent_runtime_settings_set({});
}
