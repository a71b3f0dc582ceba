/*
 * Feeds made-up git configuration listings to program_free_environment and reads back the settings
 * it passes to a child git through numbered environment variables. listing() builds the input
 * text, and settings_of() turns the GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n
 * variables back into a map. The tests then check which program-naming keys are overridden, and
 * with what. Credential helpers form an ordered list with repeated keys, so their test reads the
 * variables itself instead of using the map.
 */
#include "base/git_program_keys.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace zephrin;

namespace {

// The settings a child gets, by name, from the environment the listing gives.
std::map<std::string, std::string> settings_of(git::EnvironmentPairs const& environment)
{
    // The pairs are indexed by name first, because the numbered keys and values are looked up from
    // the count. at() throws on a gap in the numbering, which fails the test.
    std::map<std::string, std::string> values;
    for (auto const& [name, value] : environment)
        values[name] = value;
    std::map<std::string, std::string> settings;
    int count = std::stoi(values.at("GIT_CONFIG_COUNT"));
    // A key given twice keeps its last value, as git does for settings that hold a single value.
    for (int i = 0; i < count; ++i)
        settings[values.at("GIT_CONFIG_KEY_" + std::to_string(i))] = values.at("GIT_CONFIG_VALUE_" + std::to_string(i));
    return settings;
}

std::string listing(std::initializer_list<std::tuple<char const*, char const*, char const*>> entries)
{
    // An entry is the scope, a NUL, the name, a newline, the value and a NUL: "local", "a.b", "c"
    // becomes "local\0a.b\nc\0". A null value leaves out the newline too, which is how git lists a
    // key written without "=".
    std::string text;
    for (auto const& [scope, name, value] : entries) {
        text.append(scope).push_back('\0');
        text.append(name);
        if (value)
            text.append("\n").append(value);
        text.push_back('\0');
    }
    return text;
}

} // namespace

TEST(GitProgramKeys, without_a_listing_only_hooks_monitor_and_pager_are_given)
{
    auto environment = git::program_free_environment("");
    EXPECT_EQ(settings_of(environment),
        (std::map<std::string, std::string> {
            { "core.hookspath", "/dev/null" }, { "core.fsmonitor", "false" }, { "core.pager", "cat" } }));
    // GIT_PAGER is a plain variable outside the numbered settings. Git looks at it before
    // core.pager, so setting the key alone would not decide the pager.
    EXPECT_EQ(environment.back(), (std::pair<std::string, std::string> { "GIT_PAGER", "cat" }));
}

// What only the repository sets is neutral; what the user's own configuration sets as
// well gets the user's value back; what the child's own command line sets is the line's.
TEST(GitProgramKeys, the_repository_settings_get_the_users_value_or_a_neutral_one)
{
    // The scope decides whose value it is: "system" and "global" count as the user's, "local" and
    // "worktree" as the repository's. filter.lfs.process appears under both kinds, so the global
    // value must win although the local one comes later.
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

    EXPECT_EQ(settings.at("filter.lfs.process"), "git-lfs filter-process");
    EXPECT_FALSE(settings.contains("filter.lfs.clean")) << "set by the user alone, it needs nothing";
    EXPECT_FALSE(settings.contains("filter.lfs.required"));
    // The driver name holds a dot and capitals. It must come through unchanged, as git compares
    // this middle part of a key with case.
    EXPECT_EQ(settings.at("filter.My.Driver.smudge"), "");
    // An empty command alone is not enough: git treats a required filter without a working command
    // as an error. With "false" the content passes unfiltered.
    EXPECT_EQ(settings.at("filter.My.Driver.required"), "false");
    EXPECT_NE(settings.at("diff.d.textconv").find("add --no-textconv"), std::string::npos);
    EXPECT_NE(settings.at("diff.d.command").find("add --no-ext-diff"), std::string::npos);
    EXPECT_NE(settings.at("diff.external").find("add --no-ext-diff"), std::string::npos);
    EXPECT_TRUE(settings.at("merge.m.driver").ends_with("false"));
    EXPECT_EQ(settings.at("gpg.ssh.program"), "ssh-keygen");
    EXPECT_EQ(settings.at("pager.log"), "false");
    // The system file's pager replaces the neutral "cat" that an empty listing gives.
    EXPECT_EQ(settings.at("core.pager"), "less -R");
    // The listing has this key without a value, which git reads as true, so it has to be
    // overridden like a written one.
    EXPECT_EQ(settings.at("core.fsmonitor"), "false");
    // The entry of the "command" scope does not change what the environment gives. Git reads its
    // own -c options after these variables, so the line's value still wins in the child.
    EXPECT_EQ(settings.at("core.hookspath"), "/dev/null");
    // This key belongs to a diff driver but holds a plain flag, so it is left alone.
    EXPECT_FALSE(settings.contains("diff.d.binary"));
    // An alias or an update mode names a program only when it begins with "!".
    EXPECT_TRUE(settings.at("alias.st").starts_with("!echo "));
    EXPECT_FALSE(settings.contains("alias.lg"));
    EXPECT_EQ(settings.at("alias.up"), "!git fetch");
    // "checkout" is git's own default update mode, and it runs no command from the configuration.
    EXPECT_EQ(settings.at("submodule.s.update"), "checkout");
    EXPECT_FALSE(settings.contains("submodule.t.update"));
    EXPECT_EQ(settings.at("core.sshcommand"), "ssh");
    EXPECT_TRUE(settings.at("core.editor").ends_with("false"));
}

// A driver name is the configuration's own text: it never reaches the shell line that
// stands in for a program.
// Helpers are a list: the repository's are dropped by emptying it, and the user's own
// given again in the order git read them.
TEST(GitProgramKeys, credential_helpers_keep_only_the_users_own)
{
    struct Case {
        char const* name;
        std::string listing;
        std::vector<std::pair<std::string, std::string>> helpers;
    };
    // With no helper from the repository nothing is given, since git reads the user's files
    // anyway. Otherwise an empty value comes first, which clears the list git has gathered, and
    // the user's helpers follow. In the second case that single empty entry under the plain key
    // serves both "store" and the helper bound to a URL.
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
        std::map<std::string, std::string> values(environment.begin(), environment.end());
        std::vector<std::pair<std::string, std::string>> helpers;
        // Going by number keeps the order in which git reads the entries. A map by key would merge
        // the empty credential.helper with the "store" after it and lose the reset.
        for (int i = 0; i < std::stoi(values.at("GIT_CONFIG_COUNT")); ++i) {
            auto const& key = values.at("GIT_CONFIG_KEY_" + std::to_string(i));
            if (key.starts_with("credential."))
                helpers.emplace_back(key, values.at("GIT_CONFIG_VALUE_" + std::to_string(i)));
        }
        EXPECT_EQ(helpers, c.helpers);
    }
}

TEST(GitProgramKeys, a_driver_name_stays_out_of_the_stand_in_line)
{
    auto settings = settings_of(git::program_free_environment(listing({
        { "local", "diff.$(touch x)`id`.textconv", "evil" },
    })));
    // The key keeps the name exactly as listed, or the setting would not override the
    // repository's. Only the value, which a shell runs, must be free of it; the two checks cover
    // both forms of command substitution in the name.
    auto const& line = settings.at("diff.$(touch x)`id`.textconv");
    EXPECT_EQ(line.find("touch"), std::string::npos) << line;
    EXPECT_EQ(line.find('`'), std::string::npos) << line;
}
