/*
 * Builds whole system prompts for real temporary folders and compares their text, partly word for
 * word. The folders matter because the prompt tells whether the working folder lies in a git
 * repository and takes in instruction files found between the repository's root and that folder. A
 * small helper cuts one section out, so that a check can compare it without depending on the rest
 * of the prompt.
 */
#include "agent/context/system_prompt.h"
#include "agent/text/text.h"

#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::agent;
using zephrin::test_support::TempDir;

namespace {

// Gives the text from the heading up to the next empty line that is followed by "#", or to the end
// of the prompt. Empty lines inside a section don't end it, which the exact comparison below
// needs. A missing heading gives an empty string, so the comparison fails instead of throwing.
std::string section(std::string const& prompt, std::string const& head)
{
    auto start = prompt.find(head);
    if (start == std::string::npos)
        return {};
    auto end = prompt.find("\n\n#", start);
    // substr takes a length, not an end position, hence the difference; npos is passed on as it is
    // for the last section.
    return prompt.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

TEST(SystemPrompt, an_agent_without_tools_keeps_the_empty_lines_of_its_sections)
{
    ::unsetenv("TAVO_ASSISTANT_NAME");
    ::unsetenv("TAVO_PRODUCT_NAME");
    // The two name variables are unset first, so that the machine's own environment can't change
    // the names in the prompt's first sentence. This holds for the whole process, later tests
    // included.
    TempDir dir;
    auto prompt = build_system_prompt({ .tool_names = {},
        .working_folder = dir.path.string(),
        .extra_section = {},
        .mode = records::PermissionMode::Ask,
        .shell_description = "bash (/bin/bash)" });
    EXPECT_TRUE(prompt.starts_with("You are Tavo, the Veltrix coding agent. You help"));
    // The run of empty lines in the middle is part of the expected text: lines that have nothing
    // to say without tools leave their line breaks behind.
    EXPECT_EQ(section(prompt, "# Tools and permissions"),
        "# Tools and permissions\n- Available tools: (none).\n- Only call offered tools using native tool calls, their "
        "exact names and schema-valid arguments. Read results before making dependent calls.\n- No dedicated "
        "file/search tools are enabled; do not claim to have inspected local files without another available tool "
        "result.\n\n\n\n- Permission mode: ask (the runtime requests approval for mutations unless already granted).\n"
        "- Use the runtime approval flow for an authorized action instead of asking for duplicate conversational "
        "permission. A declined or blocked action stays undone: do not attempt it another way, with another tool or "
        "command.\n- Run destructive operations or external sends/publishing only when the user authorized that "
        "outcome. A request to draft, inspect or test does not authorize sending, deploying or deleting.");
    auto environment = section(prompt, "# Environment");
    // The time differs on each run, so the section is compared up to the time and again from its
    // closing "Z" on. No shell is named between platform and date, though a description was
    // passed.
    EXPECT_TRUE(environment.starts_with("# Environment\n- Working directory: " + dir.path.string()
        + "\n- Platform: linux\n\n- Current date/time (UTC): "))
        << environment;
    EXPECT_TRUE(environment.ends_with("Z\n- Git repository: no"));
}

TEST(SystemPrompt, tools_are_listed_once_and_the_shell_is_named)
{
    TempDir dir;
    // "bash" is given twice and expected once. The expected order is both that of first mention
    // and the alphabetical one, so this check doesn't tell the two apart.
    auto prompt = build_system_prompt({ .tool_names = { "bash", "grep", "read_file", "bash" },
        .working_folder = dir.path.string(),
        .extra_section = "# Remote servers (SSH)\nbox",
        .mode = records::PermissionMode::Auto,
        .shell_description = "bash (/bin/bash)" });
    EXPECT_NE(prompt.find("- Available tools: bash, grep, read_file.\n"), std::string::npos);
    EXPECT_NE(prompt.find("- Prefer read_file/grep for their supported"), std::string::npos);
    EXPECT_NE(prompt.find("- Shell for the bash tool: bash (/bin/bash)\n"), std::string::npos);
    // The extra section is placed directly before the environment, with one empty line on either
    // side.
    EXPECT_NE(prompt.find("\n\n# Remote servers (SSH)\nbox\n\n# Environment"), std::string::npos);
    EXPECT_NE(prompt.find("- Permission mode: auto (runtime approvals are automatic"), std::string::npos);
}

TEST(SystemPrompt, instruction_files_come_from_the_root_down_within_one_budget)
{
    TempDir dir;
    auto const& root = dir.path;
    // An empty .git folder is enough to mark the root and to make the prompt say that there is a
    // repository.
    std::filesystem::create_directories(root / ".git");
    std::filesystem::create_directories(root / "a" / "b" / "c");
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the prompt is built.
    std::ofstream(root / "AGENTS.md") << "root rules";
    std::ofstream(root / "CLAUDE.md") << "never read: AGENTS.md wins";
    std::ofstream(root / "a" / "TAVO.md") << "a rules";
    auto prompt = build_system_prompt({ .tool_names = {},
        .working_folder = (root / "a" / "b" / "c").string(),
        .extra_section = {},
        .mode = records::PermissionMode::Ask,
        .shell_description = {} });
    // Files are named relative to the root and come from the outermost folder inwards. The folders
    // b and c hold none and add nothing, and in the root AGENTS.md keeps CLAUDE.md from being
    // read.
    EXPECT_NE(prompt.find("# Project instructions\nInstructions from AGENTS.md:\n\nroot rules\n\nInstructions from "
                          "a/TAVO.md:\n\na rules\n\n"),
        std::string::npos);
    EXPECT_EQ(prompt.find("never read"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("- Git repository: yes"));

    // Opening the file again empties it first. Its 30000 characters exceed the budget of 24000, so
    // the text is cut there, and a/TAVO.md, which comes later, gets no room at all.
    std::ofstream(root / "AGENTS.md") << std::string(30000, 'r');
    auto cut = build_system_prompt({ .tool_names = {},
        .working_folder = (root / "a").string(),
        .extra_section = {},
        .mode = records::PermissionMode::Ask,
        .shell_description = {} });
    EXPECT_NE(cut.find(std::string(24000, 'r')
                  + "\n[Truncated: read the remaining instructions before changing files "
                    "in this scope.]\n\n[Project instruction budget reached."),
        std::string::npos);
    EXPECT_EQ(cut.find("a rules"), std::string::npos);
}

TEST(SystemPrompt, an_instruction_file_that_is_no_regular_file_is_skipped_without_waiting)
{
    TempDir dir;
    auto const& root = dir.path;
    std::filesystem::create_directories(root / ".git");
    // A FIFO no one writes to: opening it to read would wait for ever.
    ASSERT_EQ(::mkfifo((root / "AGENTS.md").c_str(), 0600), 0);
    // A second name in the same folder shows that the FIFO is passed over like a missing file: the
    // search goes on to the next name and does not give up the folder.
    std::ofstream(root / "CLAUDE.md") << "the next file's rules";
    auto prompt = build_system_prompt({ .tool_names = {},
        .working_folder = root.string(),
        .extra_section = {},
        .mode = records::PermissionMode::Ask,
        .shell_description = {} });
    EXPECT_NE(prompt.find("Instructions from CLAUDE.md:\n\nthe next file's rules"), std::string::npos);
}
