#include "agent/safety/git_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zephrin::agent;

namespace {

std::string joined(std::vector<std::string_view> const& words)
{
    std::string text;
    for (auto word : words)
        text.append(text.empty() ? "" : " ").append(word);
    return text;
}

} // namespace

TEST(GitWords, git_status_words_are_compared_lower_cased_and_git_branch_words_exactly)
{
    struct Case {
        std::vector<std::string_view> words;
        bool status;
        bool branch;
    };
    Case const cases[] = {
        { {}, true, true },
        { { "--SHORT" }, true, false },
        { { "--ALL" }, false, false },
        { { "--all" }, false, true },
        { { "-a", "-v" }, false, true },
        { { "-d", "x" }, false, false },
        { { "-s", "-b" }, true, false },
        { { "--untracked-files=all" }, true, false },
        { { "--untracked-files" }, false, false },
        { { "--porcelain=v2", "--branch" }, true, false },
        { { "-vv", "--show-current" }, false, true },
        // Lower-casing is Unicode's: the Kelvin sign becomes "k".
        { { "--untrac\u212Aed-files=no" }, true, false },
        { { "-s", "--force" }, false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(joined(c.words));
        EXPECT_EQ(git_status_flags_allowed(c.words), c.status);
        EXPECT_EQ(git_branch_flags_allowed(c.words), c.branch);
    }
}

TEST(GitWords, file_tools_have_short_names_and_every_other_tool_keeps_its_own)
{
    std::pair<std::string_view, std::string_view> const cases[] = {
        { "read_file", "read" },
        { "write_file", "write" },
        { "edit_file", "edit" },
        { "list_dir", "ls" },
        { "glob", "find" },
        { "bash", "bash" },
        { "grep", "grep" },
        { "ssh_run", "ssh_run" },
        { "box_assistant", "box_assistant" },
        { "Read_File", "Read_File" },
    };
    for (auto [tool, short_name] : cases)
        EXPECT_EQ(tool_short_name(tool), short_name) << tool;
}
