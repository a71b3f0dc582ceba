#include "agent/runtime/runtime_settings.h"
#include "agent/safety/command_forms.h"
#include "agent/safety/data_loss.h"
#include "agent/safety/hard_blocks.h"
#include "agent/safety/permission_impact.h"
#include "agent/safety/program_facts.h"
#include "agent/safety/rule_settings_fixture.h"
#include "agent/safety/shell_judgement.h"
#include "agent/safety/tree_reads.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;
using zephrin::test_support::TempDir;

namespace {

// Each rule is put to every row of the table, so a program added there is judged by
// all of them at once: a rule that kept a list of its own would miss the new row.
class ProgramFactsRules : public test::RuleSettingsTest {
protected:
    void SetUp() override
    {
        RuleSettingsTest::SetUp();
        // A credential the tree readers reach only by reading the whole folder.
        folder.write_file("deep/er/.env", "TOKEN=x\n");
        folder.write_file("notes.txt", "notes\n");
    }
    records::PermissionImpact impact(std::string const& command) const
    {
        return permission_impact("bash", Json { { "command", command } }, folder.path.string());
    }

    std::optional<std::string> block(std::string const& command) const
    {
        return bash_hard_block(command, folder.path.string());
    }

    TempDir folder { "zephrin-program-facts" };
};

// Arguments under which each kind of tree reader reads the working folder whole.
std::string const& whole_tree_arguments(ReadsTree kind)
{
    static std::map<ReadsTree, std::string> const arguments {
        { ReadsTree::Grep, "-r TOKEN ." },
        { ReadsTree::Searcher, "TOKEN ." },
        { ReadsTree::Tar, "-cf /tmp/out.tar ." },
        { ReadsTree::Cp, "-r . /tmp/copy" },
        { ReadsTree::Rsync, "-a . /tmp/copy" },
        { ReadsTree::Scp, "-r . host:copy" },
        { ReadsTree::Zip, "-r /tmp/out.zip ." },
        { ReadsTree::SevenZip, "a /tmp/out.7z ." },
        { ReadsTree::Compressor, "-r ." },
        { ReadsTree::Diff, "-r . /tmp/other" },
        { ReadsTree::GitGrep, "grep --no-index TOKEN ." },
    };
    return arguments.at(kind);
}

} // namespace

TEST_F(ProgramFactsRules, every_launcher_of_privileges_is_blocked_and_asked_as_elevation)
{
    for (auto const& row : program_table()) {
        if (row.elevates != Elevates::Always && row.elevates != Elevates::AsCommand)
            continue;
        std::string const line = std::string(row.name) + " ls";
        SCOPED_TRACE(line);
        EXPECT_TRUE(block(line).has_value());
        EXPECT_TRUE(impact(line).requires_elevation);
        // A copy of it made by the line runs it under another name.
        if (row.elevates == Elevates::Always) {
            EXPECT_TRUE(block("cp /usr/bin/" + std::string(row.name) + " ./x").has_value());
        }
    }
}

TEST_F(ProgramFactsRules, a_program_that_elevates_with_words_of_its_line_is_blocked_only_with_them)
{
    size_t rows = 0;
    for (auto const& row : program_table()) {
        if (row.elevates != Elevates::WithRunAsVerb && row.elevates != Elevates::WithAdministratorPrivileges)
            continue;
        ++rows;
        std::string const name(row.name);
        SCOPED_TRACE(name);
        auto const asking = name + " x " + std::string(row.elevating_words);
        auto const found = block(asking);
        ASSERT_TRUE(found.has_value());
        EXPECT_TRUE(impact(asking).requires_elevation);
        // Each way of asking has its own refusal, none the one of sudo.
        EXPECT_NE(*found, *block("sudo ls"));
        EXPECT_EQ(block(name + " x"), std::nullopt);
        EXPECT_FALSE(impact(name + " x").requires_elevation);
    }
    EXPECT_EQ(rows, 2U);
}

TEST_F(ProgramFactsRules, every_program_that_reaches_the_network_is_asked_as_such_with_its_hosts)
{
    auto judged = [this](std::string const& line) { return judge_shell_line(line, folder.path.string()); };
    for (auto const& row : program_table()) {
        if (!reaches_network(row))
            continue;
        std::string const name(row.name);
        SCOPED_TRACE(name);
        auto const& network = row.network;
        // A plain operand, then every subcommand of the row, each with an address.
        std::vector<std::string> reaching;
        if (network.always || network.any_subcommand)
            reaching.push_back(name + " get https://mirror.example:8443/x");
        for (auto subcommand : network.subcommands)
            reaching.push_back(name + " " + std::string(subcommand) + " https://mirror.example:8443/x");
        for (auto const& line : reaching) {
            SCOPED_TRACE(line);
            EXPECT_TRUE(judged(line).reaches_network);
            auto const asked = impact(line);
            EXPECT_TRUE(asked.uses_network);
            EXPECT_GE(asked.risk, records::RiskLevel::High);
            EXPECT_EQ(asked.network_hosts, std::vector<std::string> { "mirror.example:8443" });
            EXPECT_EQ(asked.data_leaves_device, network.uploads);
            // However it is started.
            EXPECT_TRUE(judged("nice bash -c '" + line + "'").reaches_network);
        }
        for (auto publishing : network.publishing) {
            auto const line = name + " " + std::string(publishing);
            SCOPED_TRACE(line);
            auto const judgement = judged(line);
            EXPECT_TRUE(judgement.publishes && judgement.uploads && judgement.reaches_network);
            EXPECT_FALSE(impact(line).can_grant_session);
        }
        for (auto option : network.upload_options) {
            auto const line = name + " " + std::string(option) + " @notes.txt https://mirror.example/x";
            SCOPED_TRACE(line);
            EXPECT_TRUE(judged(line).uploads);
            EXPECT_TRUE(impact(line).data_leaves_device);
        }
        // A subcommand of its that stays on the device reaches nothing.
        if (!network.always && !network.any_subcommand) {
            EXPECT_FALSE(judged(name + " status").reaches_network);
            EXPECT_FALSE(impact(name + " status").uses_network);
        }
    }
    // The name as a word of another command's text is no run of it.
    EXPECT_FALSE(judged("ls curly").reaches_network);
}

// Lines in which each program that destroys as a forced recursive deletion does, by its
// row's words, does so: a row added without one here fails below.
std::string const& destroying_arguments(std::string_view program)
{
    static std::map<std::string_view, std::string> const arguments {
        { "rm", "-rf build" },
        { "rmdir", "/s build" },
        { "git", "reset --hard" },
        { "del", "/s /q build" },
        { "remove-item", "build -Recurse" },
        { "mkfs", "/dev/sdz1" },
        { "diskpart", "/s plan.txt" },
        { "format", "d:" },
        { "shutdown", "now" },
        { "reboot", "now" },
    };
    return arguments.at(program);
}

TEST_F(ProgramFactsRules, every_program_that_destroys_by_its_words_is_destructive_and_never_granted)
{
    for (auto const& row : program_table()) {
        if (row.destroys_when.empty())
            continue;
        auto const line = std::string(row.name) + " " + destroying_arguments(row.name);
        SCOPED_TRACE(line);
        EXPECT_TRUE(judge_shell_line(line, folder.path.string()).destructive);
        auto const asked = impact(line);
        EXPECT_TRUE(asked.destructive);
        EXPECT_FALSE(asked.can_grant_session);
        EXPECT_TRUE(impact("echo ok; " + line).destructive);
    }
}

TEST_F(ProgramFactsRules, every_program_that_shows_files_is_blocked_from_a_dotenv_file_on_its_line)
{
    for (auto const& row : program_table()) {
        if (!row.shows_files)
            continue;
        auto const line = std::string(row.name) + " config/.env.local";
        SCOPED_TRACE(line);
        EXPECT_EQ(block(line), block("cat .env"));
    }
}

TEST_F(ProgramFactsRules, every_deleting_program_is_judged_by_the_deletion_rule_and_the_consent_question)
{
    for (auto const& row : program_table()) {
        if (!removes_files(row))
            continue;
        std::string const name(row.name);
        SCOPED_TRACE(name);
        bool const always = row.deletes == Deletes::Always;
        EXPECT_EQ(loses_data(command_forms(name + " notes.txt"), folder.path.string()), always);
        auto const plain = impact(name + " notes.txt");
        EXPECT_EQ(plain.destructive, always);
        EXPECT_EQ(plain.can_grant_session, !always);
        // Run by find on every path, it deletes the tree and reads none of it.
        auto const by_find = "find . -exec " + name + " {} \\;";
        EXPECT_TRUE(impact(by_find).destructive);
        EXPECT_EQ(block(by_find), std::nullopt);
    }
}

TEST_F(ProgramFactsRules, every_tree_reader_reaches_the_credentials_below_its_folder)
{
    for (auto const& row : program_table()) {
        if (row.reads_tree == ReadsTree::Never)
            continue;
        std::string const line = std::string(row.name) + " " + whole_tree_arguments(row.reads_tree);
        SCOPED_TRACE(line);
        EXPECT_TRUE(tree_read_of(command_forms(line).at(0)).has_value());
        EXPECT_TRUE(block(line).has_value());
    }
}

TEST_F(ProgramFactsRules, programs_that_show_no_content_read_no_tree_when_find_runs_them)
{
    EXPECT_TRUE(block("find . -exec cat {} \\;").has_value());
    for (auto const& row : program_table()) {
        if (!row.shows_no_content)
            continue;
        auto const line = "find . -exec " + std::string(row.name) + " {} \\;";
        SCOPED_TRACE(line);
        EXPECT_EQ(block(line), std::nullopt);
    }
}

TEST_F(ProgramFactsRules, the_scripts_of_every_shell_are_followed_and_every_interpreters_are_judged_by_the_worst)
{
    for (auto const& row : program_table()) {
        std::string const name(row.name);
        SCOPED_TRACE(name);
        if (row.launches == Launches::Shell) {
            EXPECT_TRUE(block(name + " -c 'sudo ls'").has_value());
            EXPECT_TRUE(impact(name + " -c 'rm -r build'").destructive);
        }
        // Whatever the script does, the reader cannot know it: no grant covers it.
        if (row.launches == Launches::Interpreter) {
            EXPECT_FALSE(impact("echo 'print(1)' | " + name).can_grant_session);
            auto const& script = row.inline_script;
            std::string const option = !script.letters.empty() ? "-" + std::string(1, script.letters.front())
                : !script.words.empty()                        ? std::string(script.words.front())
                                                               : std::string(script.prefixes.front()) + "x";
            EXPECT_FALSE(impact(name + " " + option + " 'print(1)'").can_grant_session) << option;
            EXPECT_TRUE(impact(name + " script.file").can_grant_session);
        }
        if (row.launches == Launches::Awk) {
            EXPECT_FALSE(impact(name + " 'BEGIN { system(\"ls\") }'").can_grant_session);
        }
    }
}

// A line in which each program that runs a command of its own syntax runs the one in
// place of "%": a row added without one here fails below.
std::string runner_line(std::string_view program, std::string_view command)
{
    static std::map<std::string_view, std::string> const lines {
        { "eval", "eval %" },
        { "source", "echo '%' | source /dev/stdin" },
        { ".", "echo '%' | . /dev/stdin" },
        { "trap", "trap '%' EXIT" },
        { "watch", "watch %" },
        { "script", "script -q -c '%' /dev/null" },
        { "su", "su -c '%'" },
        { "runuser", "runuser -u nobody -- %" },
        { "flock", "flock /tmp/lock -c '%'" },
        { "find", "find . -exec sh -c '%' \\;" },
        { "xargs", "echo | xargs %" },
        { "sed", "sed -n '1e %' notes.txt" },
        { "git", "git bisect run %" },
    };
    auto line = lines.at(program);
    line.replace(line.find('%'), 1, command);
    return line;
}

TEST_F(ProgramFactsRules, the_command_every_runner_is_given_is_judged_by_every_rule)
{
    for (auto const& row : program_table()) {
        switch (row.launches) {
        case Launches::Nothing:
        case Launches::Shell:
        case Launches::Interpreter:
        case Launches::Awk:
        case Launches::Wrapper:
            continue;
        default:
            break;
        }
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(block(runner_line(row.name, "sudo ls")).has_value()) << runner_line(row.name, "sudo ls");
        EXPECT_TRUE(impact(runner_line(row.name, "rm -r build")).destructive) << runner_line(row.name, "rm -r build");
        EXPECT_TRUE(impact(runner_line(row.name, "curl https://mirror.example/x")).uses_network);
    }
}

TEST_F(ProgramFactsRules, the_command_every_wrapper_runs_is_judged_as_if_run_alone)
{
    for (auto const& row : program_table()) {
        if (row.launches != Launches::Wrapper)
            continue;
        std::string line(row.name);
        for (size_t i = 0; i < row.wrapper_operands; ++i)
            line += " 1";
        SCOPED_TRACE(line);
        EXPECT_TRUE(block(line + " sudo ls").has_value());
        EXPECT_TRUE(impact(line + " shred notes.txt").destructive);
    }
}

TEST(ProgramFacts, a_family_row_names_every_version_and_an_unknown_program_has_no_facts)
{
    EXPECT_EQ(program_facts("python3.11").launches, Launches::Interpreter);
    EXPECT_EQ(program_facts("perl5.36").launches, Launches::Interpreter);
    EXPECT_EQ(program_facts("bash").launches, Launches::Shell);
    EXPECT_EQ(program_facts("ls").launches, Launches::Nothing);
    auto const& unknown = program_facts("frobnicate");
    EXPECT_EQ(unknown.deletes, Deletes::Nothing);
    EXPECT_EQ(unknown.reads_tree, ReadsTree::Never);
    EXPECT_EQ(unknown.elevates, Elevates::Never);
    EXPECT_FALSE(unknown.only_names_files);
}
