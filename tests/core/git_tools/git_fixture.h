#pragma once

// Real repositories for the git operations: a bare "origin" and a clone of it with one
// commit on "main", in a temporary folder that also serves as HOME, so the user's own
// git configuration never takes part; and a runtime the test turns itself, on which an
// operation runs to its end.

#include "base/process/process.h"
#include "core/git_tools/git_runner.h"
#include "support/child_run.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <time.h>
#include <utility>

namespace zephrin::git_tools::test {

using test_support::read_file_text;
using test_support::write_file_text;

class GitFixture : public ::testing::Test, public test_support::TurnedRuntime {
protected:
    GitFixture()
        : m_home("HOME", dir.path.string())
        , m_no_system("GIT_CONFIG_NOSYSTEM", "1")
        , m_author("GIT_AUTHOR_NAME", "Tester")
        , m_author_mail("GIT_AUTHOR_EMAIL", "tester@example.invalid")
        , m_committer("GIT_COMMITTER_NAME", "Tester")
        , m_committer_mail("GIT_COMMITTER_EMAIL", "tester@example.invalid")
        , m_zone("TZ", "UTC")
    {
        ::tzset();
        origin = dir.path / "origin.git";
        work = dir.path / "work";
        git(dir.path, { "init", "-q", "--bare", "-b", "main", origin.string() });
        git(dir.path, { "clone", "-q", origin.string(), work.string() });
        git(work, { "checkout", "-q", "-b", "main" });
        write_file_text(work / "a.txt", "one\ntwo\nthree\n");
        git(work, { "add", "-A" });
        git(work, { "commit", "-q", "-m", "first" });
        git(work, { "push", "-q", "-u", "origin", "main" });
    }

    // Runs git and fails the test when it fails; its trimmed standard output.
    std::string git(std::filesystem::path const& folder, std::initializer_list<std::string> arguments)
    {
        process::RunOptions options;
        options.spawn.program = "git";
        options.spawn.arguments = arguments;
        options.spawn.working_directory = folder;
        auto output = test_support::run_child(*this, std::move(options));
        EXPECT_TRUE(output && output->status.success()) << (output ? output->stderr_text : output.error().message);
        if (!output)
            return {};
        auto text = output->stdout_text;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    test_support::TempDir dir { "git-tools" };
    std::filesystem::path origin;
    std::filesystem::path work;
    GitContext context;

private:
    test_support::ScopedEnv m_home;
    test_support::ScopedEnv m_no_system;
    test_support::ScopedEnv m_author;
    test_support::ScopedEnv m_author_mail;
    test_support::ScopedEnv m_committer;
    test_support::ScopedEnv m_committer_mail;
    test_support::ScopedEnv m_zone;
};

} // namespace zephrin::git_tools::test
