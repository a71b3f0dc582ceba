/*
 * Checks which command strings pass as read-only and may run without asking, and how a string is
 * cut into words. Accepted spellings stand beside near misses, so a rule widened by one option or
 * separator fails here. The tests share no state and can run in any order.
 */
#include "agent/consent/read_only_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephrin::agent {
namespace {

    struct Case {
        std::string command;
        bool read_only;
    };

    TEST(ReadOnlyCommands, only_the_listed_looking_commands_run_without_asking)
    {
        // Letter case is not treated alike everywhere: "PWD" and "GIT STATUS -S" pass, while "git
        // branch -A" and "node --VERSION" are refused. A leading byte order mark is ignored.
        std::vector<Case> const cases {
            { "pwd", true },
            { "  pwd\t", true },
            { "\xEF\xBB\xBFpwd", true },
            { "PWD", true },
            { "pwd -P", false },
            { "pwd x", false },
            { "git status", true },
            { "git status --porcelain=v2", true },
            { "GIT STATUS -S", true },
            { "git status -s -b --untracked-files=no", true },
            { "git status --ignored", false },
            { "git branch", true },
            { "git branch --show-current", true },
            { "git branch -vv --all", true },
            { "git branch -A", false },
            { "git branch -D main", false },
            { "git", false },
            { "git log", false },
            { "node -v", true },
            { "npm --version", true },
            { "node --VERSION", false },
            { "npm -v extra", false },
            { "npm", false },
            { "node\xE2\x80\x83-v", true },
            { "", false },
            { " \n ", false },
            { "ls", false },
        };
        for (auto const& c : cases)
            EXPECT_EQ(is_read_only_command(c.command), c.read_only) << "command: " << c.command;
    }

    TEST(ReadOnlyCommands, a_separator_or_substitution_anywhere_makes_any_command_ask)
    {
        // Each string begins with a command that is accepted on its own, so the refusal must come
        // from what follows. The quoted '|' is refused too: quoting does not exempt a separator.
        std::vector<std::string> const commands {
            "pwd; rm -rf x",
            "git status && git push",
            "git status | tee out",
            "git status > out",
            "git status < in",
            "git status `rm x`",
            "git status \"$(rm x)\"",
            "git status '|'",
            "git status\ngit push",
            "git status &",
        };
        for (auto const& command : commands)
            EXPECT_FALSE(is_read_only_command(command)) << "command: " << command;
    }

    TEST(ReadOnlyCommands, a_carriage_return_splits_words_and_the_extra_word_is_no_accepted_option)
    {
        EXPECT_FALSE(is_read_only_command("git status\rpush"));
        // Shows that the carriage return itself is not refused, unlike the newline above: "-s" is
        // an accepted option of git status, "push" is not.
        EXPECT_TRUE(is_read_only_command("git status\r-s"));
    }

    TEST(ReadOnlyCommands, words_are_cut_at_runs_of_unicode_white_space)
    {
        auto words = command_words("  git\t\xC2\xA0 log\xE2\x80\x83--oneline  ");
        // The no-break space and the space after it form one run and leave no empty word between
        // them.
        EXPECT_EQ(words, (std::vector<std::string_view> { "git", "log", "--oneline" }));
        // A byte that is no UTF-8 stays inside its word.
        EXPECT_EQ(command_words("a\xFF b"), (std::vector<std::string_view> { "a\xFF", "b" }));
        EXPECT_TRUE(command_words(" \t ").empty());
    }

} // namespace
} // namespace zephrin::agent
