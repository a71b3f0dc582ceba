#pragma once

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zephrin::test_support {

// What one test can leave behind for the next one in the same process: the environment
// and the working directory. ctest runs each test alone, so a test that leaves either
// changed passes there and breaks whichever test the binary runs after it.
struct ProcessState {
    std::vector<std::string> environment;
    std::string working_directory;

    static ProcessState capture()
    {
        ProcessState state;
        for (char** entry = environ; entry && *entry; ++entry)
            state.environment.emplace_back(*entry);
        std::sort(state.environment.begin(), state.environment.end());
        std::error_code error;
        state.working_directory = std::filesystem::current_path(error).string();
        return state;
    }
};

// Empty when nothing changed, otherwise one line per change.
inline std::string describe_changes(ProcessState const& before, ProcessState const& after)
{
    std::string changes;
    std::vector<std::string> gone;
    std::vector<std::string> added;
    std::set_difference(before.environment.begin(), before.environment.end(), after.environment.begin(),
        after.environment.end(), std::back_inserter(gone));
    std::set_difference(after.environment.begin(), after.environment.end(), before.environment.begin(),
        before.environment.end(), std::back_inserter(added));
    for (auto const& entry : gone)
        changes += "environment lost " + entry + "\n";
    for (auto const& entry : added)
        changes += "environment gained " + entry + "\n";
    if (before.working_directory != after.working_directory)
        changes += "working directory moved from " + before.working_directory + " to " + after.working_directory + "\n";
    return changes;
}

// Fails the test that changed the process state, where it happened, instead of the
// unrelated test that later trips over it.
class ProcessStateGuard : public testing::EmptyTestEventListener {
public:
    void OnTestStart(testing::TestInfo const&) override { m_before = ProcessState::capture(); }
    void OnTestEnd(testing::TestInfo const&) override
    {
        auto changes = describe_changes(m_before, ProcessState::capture());
        // The test is still the current one here, so the failure is counted as its own.
        if (!changes.empty())
            ADD_FAILURE() << "the test left the process changed for the tests after it:\n" << changes;
    }

private:
    ProcessState m_before;
};

// Including this header once in a test binary puts the guard on every test in it.
inline bool const s_process_state_guarded = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateGuard);
    return true;
}();

} // namespace zephrin::test_support
