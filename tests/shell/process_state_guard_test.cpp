/*
 * Compares snapshots of the process's environment and working directory taken before, during and
 * after a block of scoped changes, and checks the text describing their differences.
 */
#include "support/process_state_guard.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

using namespace zephrin::test_support;

// The guard in this binary fails any test that leaves the environment or the working
// directory changed; these cases show it names each kind of change.
TEST(ProcessStateGuard, names_every_variable_set_changed_or_removed_and_a_moved_working_directory)
{
    ScopedEnv kept("ZEPHRIN_GUARD_KEPT", "same");
    ScopedEnv changed("ZEPHRIN_GUARD_CHANGED", "before");
    ScopedEnv removed("ZEPHRIN_GUARD_REMOVED", "here");
    auto before = ProcessState::capture();
    EXPECT_EQ(describe_changes(before, ProcessState::capture()), "");
    {
        ScopedEnv changed_now("ZEPHRIN_GUARD_CHANGED", "after");
        ScopedEnv removed_now("ZEPHRIN_GUARD_REMOVED", std::nullopt);
        ScopedEnv added_now("ZEPHRIN_GUARD_ADDED", "new");
        auto after = ProcessState::capture();
        // Only the snapshot is edited, so the process itself stays in its folder.
        after.working_directory = "/elsewhere";
        auto changes = describe_changes(before, after);
        // A changed value counts as two differences: the old pair, "before", is lost and the new
        // one, "after", is gained.
        for (auto const* expected : { "lost ZEPHRIN_GUARD_CHANGED=before\n", "lost ZEPHRIN_GUARD_REMOVED=here\n",
                 "gained ZEPHRIN_GUARD_CHANGED=after\n", "gained ZEPHRIN_GUARD_ADDED=new\n", "to /elsewhere\n" })
            EXPECT_NE(changes.find(expected), std::string::npos) << expected << " missing from:\n" << changes;
        EXPECT_EQ(changes.find("ZEPHRIN_GUARD_KEPT"), std::string::npos) << changes;
    }
    // The inner overrides ended with their scope, so an empty description here shows that they put
    // the earlier values back.
    EXPECT_EQ(describe_changes(before, ProcessState::capture()), "");
}
