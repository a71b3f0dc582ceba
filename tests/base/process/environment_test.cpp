/*
 * Checks that a batch of environment changes is applied as a whole or not at all. Each test sets
 * up its variables with ScopedEnv, passes a list to change_environment, then reads values through
 * getenv and order through environ. Comparing the environ pointer before and after shows whether a
 * new table was published, which equal values alone would not reveal.
 */
#include "base/process/environment.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace zephrin;
using process::EnvironmentChange;
using test_support::ScopedEnv;

namespace {

std::optional<std::string> variable(char const* name)
{
    // An unset variable gives nullopt and an empty one gives an empty string, so the tests can
    // tell removal from setting to nothing.
    if (char const* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

std::vector<std::string> names_in_order()
{
    std::vector<std::string> names;
    // The table ends with a null pointer; walking it shows the order of entries, which getenv
    // cannot.
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("ZEPHRIN_ENV_TEST_"))
            names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
}

} // namespace

TEST(Environment, changes_set_replace_and_remove_and_the_last_change_of_a_name_wins)
{
    ScopedEnv a("ZEPHRIN_ENV_TEST_A", "1");
    ScopedEnv b("ZEPHRIN_ENV_TEST_B", "2");
    ScopedEnv c("ZEPHRIN_ENV_TEST_C", std::nullopt);
    // A is removed and then set to "back", so it ends up set and keeps its place; B passes through
    // "first" and ends empty but present.
    EnvironmentChange const changes[] = {
        { "ZEPHRIN_ENV_TEST_C", "new" },
        { "ZEPHRIN_ENV_TEST_A", std::nullopt },
        { "ZEPHRIN_ENV_TEST_B", "first" },
        { "ZEPHRIN_ENV_TEST_A", "back" },
        { "ZEPHRIN_ENV_TEST_B", "" },
    };
    ASSERT_TRUE(process::change_environment(changes));
    EXPECT_EQ(variable("ZEPHRIN_ENV_TEST_A"), "back");
    EXPECT_EQ(variable("ZEPHRIN_ENV_TEST_B"), "");
    EXPECT_EQ(variable("ZEPHRIN_ENV_TEST_C"), "new");
    // A variable that was there keeps its place; a new one comes last.
    EXPECT_EQ(names_in_order(),
        (std::vector<std::string> { "ZEPHRIN_ENV_TEST_A", "ZEPHRIN_ENV_TEST_B", "ZEPHRIN_ENV_TEST_C" }));

    EnvironmentChange const removal[] = { { "ZEPHRIN_ENV_TEST_B", std::nullopt } };
    ASSERT_TRUE(process::change_environment(removal));
    EXPECT_EQ(variable("ZEPHRIN_ENV_TEST_B"), std::nullopt);
    EXPECT_EQ(names_in_order(), (std::vector<std::string> { "ZEPHRIN_ENV_TEST_A", "ZEPHRIN_ENV_TEST_C" }));
}

TEST(Environment, a_refused_change_changes_nothing)
{
    ScopedEnv a("ZEPHRIN_ENV_TEST_A", "1");
    // The first three lists open with a valid change of A to "2", so applying entries before
    // checking them all would show in A. The explicit lengths keep the embedded NUL: 17 characters
    // of prefix, the NUL and "B" make 19, where a plain literal would stop at the prefix and be a
    // valid name.
    std::vector<std::vector<EnvironmentChange>> const refused = {
        { { "ZEPHRIN_ENV_TEST_A", "2" }, { "", "x" } },
        { { "ZEPHRIN_ENV_TEST_A", "2" }, { "ZEPHRIN_ENV_TEST_A=B", "x" } },
        { { "ZEPHRIN_ENV_TEST_A", "2" }, { std::string("ZEPHRIN_ENV_TEST_\0B", 19), "x" } },
        { { "ZEPHRIN_ENV_TEST_A", std::string("2\0x", 3) } },
    };
    for (auto const& changes : refused) {
        char** before = environ;
        auto result = process::change_environment(changes);
        ASSERT_FALSE(result) << changes.back().name;
        EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(environ, before);
        EXPECT_EQ(variable("ZEPHRIN_ENV_TEST_A"), "1");
    }
}

TEST(Environment, a_change_that_leaves_every_value_as_it_was_publishes_no_table)
{
    // Each published table is kept for the life of the process, so a caller that sets
    // the same values again and again must not make more of them.
    ScopedEnv a("ZEPHRIN_ENV_TEST_A", "1");
    ScopedEnv b("ZEPHRIN_ENV_TEST_B", std::nullopt);
    // Removing B, which is already unset, counts as no change, just like setting A to the value it
    // has.
    EnvironmentChange const same[] = { { "ZEPHRIN_ENV_TEST_A", "1" }, { "ZEPHRIN_ENV_TEST_B", std::nullopt } };
    char** before = environ;
    ASSERT_TRUE(process::change_environment(same));
    EXPECT_EQ(environ, before);

    EnvironmentChange const other[] = { { "ZEPHRIN_ENV_TEST_A", "2" } };
    ASSERT_TRUE(process::change_environment(other));
    EXPECT_NE(environ, before);
    // The baseline moves to the table just published, so repeating the same change must keep that
    // one.
    before = environ;
    ASSERT_TRUE(process::change_environment(other));
    EXPECT_EQ(environ, before);
}
