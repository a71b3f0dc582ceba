/*
 * Checks the environment variables given to a git child so that settings of the repository don't
 * choose the programs git runs. A test writes a configuration listing with the scope of each
 * entry, passes it to program_free_environment, and reads the numbered GIT_CONFIG_KEY and
 * GIT_CONFIG_VALUE pairs back as settings. The system and global scopes stand for the user, local
 * and worktree for the repository, and command for the child's own command line. One test runs the
 * installed git to learn which settings it documents; the others work on text alone.
 */
#include "agent/git/git_program_settings.h"
#include "support/child_run.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace zephrin;

namespace {

// The settings a child gets, by name, from the environment the listing gives.
std::map<std::string, std::string> settings_of(git::EnvironmentPairs const& environment)
{
    // A name that occurs twice keeps its last value. That also holds for the settings below, so a
    // setting given several times, as credential helpers are, has to be read from the numbered
    // pairs instead.
    std::map<std::string, std::string> values;
    for (auto const& [name, value] : environment)
        values[name] = value;
    std::map<std::string, std::string> settings;
    // git reads the entries numbered from 0 up to this count. A missing count or number makes at()
    // throw, which fails the test, so a gap in the numbering can't go unnoticed.
    int count = std::stoi(values.at("GIT_CONFIG_COUNT"));
    for (int i = 0; i < count; ++i)
        settings[values.at("GIT_CONFIG_KEY_" + std::to_string(i))] = values.at("GIT_CONFIG_VALUE_" + std::to_string(i));
    return settings;
}

// Writes each entry as scope, NUL, name, line break, value, NUL. A null value leaves out the line
// break as well, which is how a name without "=" looks; an empty value would still have the line
// break.
std::string listing(std::initializer_list<std::tuple<char const*, char const*, char const*>> entries)
{
    std::string text;
    for (auto const& [scope, name, value] : entries) {
        // The NUL is pushed as a single character because appending it as a C string would add
        // nothing.
        text.append(scope).push_back('\0');
        text.append(name);
        if (value)
            text.append("\n").append(value);
        text.push_back('\0');
    }
    return text;
}

} // namespace

TEST(GitProgramSettings, without_a_listing_only_hooks_monitor_pager_and_the_ext_transport_are_given)
{
    auto environment = git::program_free_environment("");
    EXPECT_EQ(settings_of(environment),
        (std::map<std::string, std::string> { { "core.hookspath", "/dev/null" }, { "core.fsmonitor", "false" },
            { "core.pager", "cat" }, { "protocol.ext.allow", "never" } }));
    // git looks at GIT_PAGER before core.pager, so the variable is given besides the setting. It
    // is expected as the last pair.
    EXPECT_EQ(environment.back(), (std::pair<std::string, std::string> { "GIT_PAGER", "cat" }));
}

// What only the repository sets is neutral; what the user's own configuration sets as
// well gets the user's value back; what the child's own command line sets is the line's.
TEST(GitProgramSettings, the_repository_settings_get_the_users_value_or_a_neutral_one)
{
    // Each entry stands for one rule, and the checks below go through them in much the same order.
    // The null value of core.fsmonitor is a name without a value, which git takes as true.
    auto settings = settings_of(git::program_free_environment(listing({
        { "global", "filter.lfs.clean", "git-lfs clean -- %f" },
        { "global", "filter.lfs.process", "git-lfs filter-process" },
        { "local", "filter.lfs.process", "evil" },
        { "local", "filter.My.Driver.smudge", "evil" },
        { "worktree", "diff.d.textconv", "evil" },
        { "local", "diff.d.command", "evil" },
        { "local", "diff.external", "evil" },
        { "local", "merge.m.driver", "evil" },
        { "local", "gpg.ssh.program", "evil" },
        { "local", "pager.log", "evil" },
        { "system", "core.pager", "less -R" },
        { "local", "core.pager", "evil" },
        { "local", "core.fsmonitor", nullptr },
        { "command", "core.hookspath", "named-by-the-line" },
        { "local", "diff.d.binary", "true" },
        { "local", "alias.st", "!evil" },
        { "local", "alias.lg", "log --oneline" },
        { "global", "alias.up", "!git fetch" },
        { "local", "alias.up", "!evil" },
        { "local", "submodule.s.update", "!evil" },
        { "local", "submodule.t.update", "rebase" },
        { "local", "core.sshcommand", "evil" },
        { "local", "core.editor", "evil" },
    })));

    // Both scopes set this one, so the user's value is given again and outranks the repository's.
    // The clean command next to it is the user's alone and is left to git's normal reading.
    EXPECT_EQ(settings.at("filter.lfs.process"), "git-lfs filter-process");
    EXPECT_FALSE(settings.contains("filter.lfs.clean")) << "set by the user alone, it needs nothing";
    EXPECT_FALSE(settings.contains("filter.lfs.required"));
    // The driver's name keeps its capitals, because git compares the middle part of a setting name
    // by case. An empty command means no filter, and "required" is turned off with it, since git
    // would otherwise fail on a required filter that does nothing.
    EXPECT_EQ(settings.at("filter.My.Driver.smudge"), "");
    EXPECT_EQ(settings.at("filter.My.Driver.required"), "false");
    EXPECT_NE(settings.at("diff.d.textconv").find("add --no-textconv"), std::string::npos);
    EXPECT_NE(settings.at("diff.d.command").find("add --no-ext-diff"), std::string::npos);
    EXPECT_NE(settings.at("diff.external").find("add --no-ext-diff"), std::string::npos);
    EXPECT_TRUE(settings.at("merge.m.driver").ends_with("false"));
    // Where git has a usual program of its own, that one is named in place of the repository's;
    // core.sshcommand below gets "ssh" in the same way.
    EXPECT_EQ(settings.at("gpg.ssh.program"), "ssh-keygen");
    // For pager.log false is not a program but the value that turns the pager off for that
    // command.
    EXPECT_EQ(settings.at("pager.log"), "false");
    EXPECT_EQ(settings.at("core.pager"), "less -R");
    EXPECT_EQ(settings.at("core.fsmonitor"), "false");
    // The command line's value is not copied here. It still holds for the child, because git lets
    // its -c options outrank settings given through the environment.
    EXPECT_EQ(settings.at("core.hookspath"), "/dev/null");
    // The setting belongs to a diff driver but names no program, so it is left alone.
    EXPECT_FALSE(settings.contains("diff.d.binary"));
    // An alias or an update mode names a program only when it begins with "!".
    EXPECT_TRUE(settings.at("alias.st").starts_with("!echo "));
    EXPECT_FALSE(settings.contains("alias.lg"));
    // Both scopes define this alias, and the user's may run a program, so it comes back unchanged
    // with its "!".
    EXPECT_EQ(settings.at("alias.up"), "!git fetch");
    // An update mode that begins with "!" is replaced by "checkout", git's own default, while the
    // plain mode "rebase" of the other submodule stays as the repository set it.
    EXPECT_EQ(settings.at("submodule.s.update"), "checkout");
    EXPECT_FALSE(settings.contains("submodule.t.update"));
    EXPECT_EQ(settings.at("core.sshcommand"), "ssh");
    EXPECT_TRUE(settings.at("core.editor").ends_with("false"));
}

// A tool's name is a program only where it leads out of git's own tools.
TEST(GitProgramSettings, a_tool_name_is_given_again_only_when_it_holds_a_folder)
{
    // "meld" holds no slash, so it can only pick a tool by name. A value such as "../../evil" is
    // replaced, as the table of kinds further down shows.
    auto settings = settings_of(git::program_free_environment(listing({ { "local", "diff.tool", "meld" } })));
    EXPECT_FALSE(settings.contains("diff.tool"));
}

// A driver name is the configuration's own text: it never reaches the shell line that
// stands in for a program.
// Helpers are a list: the repository's are dropped by emptying it, and the user's own
// given again in the order git read them.
TEST(GitProgramSettings, credential_helpers_keep_only_the_users_own)
{
    // The expected helpers are a list of pairs and not a map, because the same name may come twice
    // and the order counts.
    struct Case {
        char const* name;
        std::string listing;
        std::vector<std::pair<std::string, std::string>> helpers;
    };
    // An empty credential.helper makes git forget the helpers it has read so far. In the second
    // case this clears three entries, and the two of the user follow in their old order. In the
    // first case the repository adds nothing, so there is nothing to clear and no helper is given.
    std::vector<Case> const cases = {
        { "only the user's", listing({ { "global", "credential.helper", "cache" } }), {} },
        { "the repository's after the user's",
            listing({ { "system", "credential.helper", "store" },
                { "global", "credential.https://example.invalid.helper", "cache" },
                { "local", "credential.https://example.invalid.helper", "evil" } }),
            { { "credential.helper", "" }, { "credential.helper", "store" },
                { "credential.https://example.invalid.helper", "cache" } } },
        { "the repository's alone", listing({ { "worktree", "credential.helper", "!evil" } }),
            { { "credential.helper", "" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto environment = git::program_free_environment(c.listing);
        // Read by number from the raw pairs, since settings_of would merge the empty
        // credential.helper with the one that follows it.
        std::map<std::string, std::string> values(environment.begin(), environment.end());
        std::vector<std::pair<std::string, std::string>> helpers;
        for (int i = 0; i < std::stoi(values.at("GIT_CONFIG_COUNT")); ++i) {
            auto const& key = values.at("GIT_CONFIG_KEY_" + std::to_string(i));
            if (key.starts_with("credential."))
                helpers.emplace_back(key, values.at("GIT_CONFIG_VALUE_" + std::to_string(i)));
        }
        EXPECT_EQ(helpers, c.helpers);
    }
}

TEST(GitProgramSettings, a_driver_name_stays_out_of_the_stand_in_line)
{
    // The driver's name is itself shell syntax. It has to come back unchanged in the setting's
    // name, or git would not match it, but the value is a line for the shell, where the same text
    // would be run.
    auto settings = settings_of(git::program_free_environment(listing({
        { "local", "diff.$(touch x)`id`.textconv", "evil" },
    })));
    auto const& line = settings.at("diff.$(touch x)`id`.textconv");
    EXPECT_EQ(line.find("touch"), std::string::npos) << line;
    EXPECT_EQ(line.find('`'), std::string::npos) << line;
}

// Every setting the installed git documents is judged: a program setting of the table,
// or one of the list beside this test. A newer git's new setting fails here until judged.
TEST(GitProgramSettings, every_setting_git_documents_is_judged)
{
    process::RunOptions options;
    options.spawn.program = "git";
    options.spawn.arguments = { "help", "--config" };
    auto output = test_support::run_child(std::move(options));
    // Either git could not be started or it answered with an error, for example because it does
    // not know the option. Both skip the test, with whichever message there is.
    if (!output || !output->status.success())
        GTEST_SKIP() << "git is missing: " << (output ? output->stderr_text : output.error().message);

    // git ignores case in the first and last part of a setting name and prints some in mixed case,
    // so both sides are compared in lower case. The parameter is an unsigned char because tolower
    // is undefined for negative values.
    auto lower = [](std::string text) {
        std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    std::set<std::string> judged;
    // Patterns are compared as plain text and not matched, so a placeholder in one must be spelled
    // just as git prints it, apart from case.
    for (auto pattern : git::program_key_patterns())
        judged.insert(lower(std::string(pattern)));
    // The path starts at the source folder set by the build, so the test does not depend on where
    // it is run from. Empty lines and lines that begin with "#" are not names.
    std::ifstream list(ZEPHRIN_SOURCE_DIR "/tests/agent/git/git_settings_naming_no_program.txt");
    ASSERT_TRUE(list);
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && !line.starts_with('#'))
            judged.insert(lower(line));
    }

    // All names that are left over are collected first, so one failure shows the whole list.
    std::string unjudged;
    std::istringstream documented(output->stdout_text);
    for (std::string line; std::getline(documented, line);) {
        // The list ends with a sentence that points to the manual.
        if (!line.empty() && line.find(' ') == std::string::npos && !judged.contains(lower(line)))
            unjudged += line + "\n";
    }
    EXPECT_EQ(unjudged, "") << "judge each: a program setting of agent/git/git_program_settings.cpp, or a line of "
                               "tests/agent/git/git_settings_naming_no_program.txt";
}

// Settings of every kind the table holds, each set by the repository alone, and what the
// child gets in their place.
TEST(GitProgramSettings, each_kind_of_program_setting_is_given_its_neutral_value)
{
    // One row: the setting the repository makes and its value, the setting expected in the child's
    // environment, and the text its value must end with.
    struct Case {
        char const* name;
        char const* value;
        char const* given;
        char const* neutral;
    };
    // Most rows get the neutral value under the same name. The last three don't: protocol.allow is
    // answered by forbidding the ext transport, and a remote's uploadpack or receivepack by
    // forbidding the file transport, where git would start that program on this machine.
    std::vector<Case> const cases = {
        { "difftool.t.cmd", "evil", "difftool.t.cmd", "false" },
        { "difftool.t.path", "evil", "difftool.t.path", "false" },
        { "diff.tool", "../../evil", "diff.tool", "not-the-repositorys-tool" },
        { "merge.guitool", "/tmp/evil", "merge.guitool", "not-the-repositorys-tool" },
        { "mergetool.T.X.cmd", "evil", "mergetool.T.X.cmd", "false" },
        { "trailer.sign.command", "evil", "trailer.sign.command", "false" },
        { "trailer.sign.cmd", "evil", "trailer.sign.cmd", "false" },
        { "gpg.ssh.defaultkeycommand", "evil", "gpg.ssh.defaultkeycommand", "false" },
        { "man.t.cmd", "evil", "man.t.cmd", "false" },
        { "man.t.path", "evil", "man.t.path", "false" },
        { "browser.t.cmd", "evil", "browser.t.cmd", "false" },
        { "guitool.t.cmd", "evil", "guitool.t.cmd", "false" },
        { "interactive.difffilter", "evil", "interactive.difffilter", "cat" },
        { "core.alternaterefscommand", "evil", "core.alternaterefscommand", "false" },
        { "sendemail.tocmd", "evil", "sendemail.tocmd", "false" },
        { "sendemail.work.sendmailcmd", "evil", "sendemail.work.sendmailcmd", "false" },
        { "sendemail.smtpserver", "/evil", "sendemail.smtpserver", "/bin/false" },
        { "instaweb.httpd", "evil", "instaweb.httpd", "false" },
        { "protocol.ext.allow", "always", "protocol.ext.allow", "never" },
        { "protocol.allow", "always", "protocol.ext.allow", "never" },
        { "remote.origin.uploadpack", "evil", "protocol.file.allow", "never" },
        { "remote.origin.receivepack", "evil", "protocol.file.allow", "never" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = settings_of(git::program_free_environment(listing({ { "local", c.name, c.value } })));
        // An assertion in the loop ends the whole test, so the rows after the first missing
        // setting are not tried.
        ASSERT_TRUE(settings.contains(c.given));
        // A stand-in line ends by failing.
        EXPECT_TRUE(settings.at(c.given).ends_with(c.neutral)) << settings.at(c.given);
        // Where another setting does the work, the repository's own must not be given as well. One
        // side is made a string_view so that the texts are compared and not the addresses of two
        // literals.
        if (std::string_view(c.given) != c.name) {
            EXPECT_FALSE(settings.contains(c.name));
        }
    }
}

// A setting given in place of another keeps the user's own value; the ext transport too.
TEST(GitProgramSettings, settings_given_in_place_of_others_keep_the_users_own)
{
    // The uploadpack entry alone would set protocol.file.allow to "never", and the ext transport
    // is "never" even without a listing. The user has set both, so both keep the user's value,
    // also against the "always" of the repository.
    auto settings = settings_of(git::program_free_environment(listing({
        { "global", "protocol.ext.allow", "user" },
        { "global", "protocol.file.allow", "always" },
        { "local", "remote.origin.uploadpack", "evil" },
        { "local", "protocol.ext.allow", "always" },
    })));
    EXPECT_EQ(settings.at("protocol.ext.allow"), "user");
    EXPECT_EQ(settings.at("protocol.file.allow"), "always");
}

// git takes the first core.gitProxy it reads, so an empty GIT_PROXY_COMMAND, which
// outranks them all, stands in for the repository's.
TEST(GitProgramSettings, a_proxy_command_of_the_repository_is_outranked_by_an_empty_variable)
{
    // The variable is no numbered setting, so it is looked up among the raw pairs.
    auto environment = git::program_free_environment(listing({ { "local", "core.gitproxy", "evil" } }));
    std::map<std::string, std::string> values(environment.begin(), environment.end());
    EXPECT_EQ(values.at("GIT_PROXY_COMMAND"), "");
    EXPECT_FALSE(settings_of(environment).contains("core.gitproxy"));

    // Here the variable must be absent and not just empty, as it would outrank the user's proxy
    // too. Nothing else is needed: git reads the global file before the repository's and keeps the
    // first value, "mine".
    auto users = git::program_free_environment(
        listing({ { "global", "core.gitproxy", "mine" }, { "local", "core.gitproxy", "evil" } }));
    EXPECT_FALSE(std::ranges::any_of(users, [](auto const& pair) { return pair.first == "GIT_PROXY_COMMAND"; }));
}
