#include "core/git_tools/git_actions.h"
#include "core/git_tools/git_diff.h"
#include "core/git_tools/git_status.h"

#include "git_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

using namespace zephrin;
using namespace zephrin::git_tools;
using git_tools::test::GitFixture;
using git_tools::test::write_file_text;

namespace {

// A repository whose own configuration names programs: the reads of the developer tools
// must run none of them. Each program leaves a marker file behind when it runs.
class HostileConfigTest : public GitFixture {
protected:
    HostileConfigTest()
    {
        marker = dir.path / "ran";
        program = dir.path / "program.sh";
        // A filter that passes its input through, a diff driver that prints something.
        write_file_text(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
        ::chmod(program.c_str(), 0755);
        hooks = dir.path / "hooks";
        write_file_text(hooks / "post-index-change", "#!/bin/sh\necho hook >> '" + marker.string() + "'\n");
        ::chmod((hooks / "post-index-change").c_str(), 0755);
    }

    // Changes the tracked file and makes git look at its content again: a new text and
    // a file whose size is unchanged but whose time is.
    void change_files()
    {
        write_file_text(work / "a.txt", "one\n2\nthree\n");
        ++m_seconds;
        struct timespec old_times[2] = { { m_seconds, 0 }, { m_seconds, 0 } };
        ::utimensat(AT_FDCWD, (work / "same.txt").c_str(), old_times, 0);
        write_file_text(work / "new.txt", "fresh\n");
    }

    std::filesystem::path marker;
    std::filesystem::path program;
    std::filesystem::path hooks;

private:
    time_t m_seconds = 1000000000;
};

} // namespace

TEST_F(HostileConfigTest, the_reads_run_nothing_the_repository_configuration_names)
{
    write_file_text(work / "same.txt", "same\n");
    git(work, { "add", "-A" });
    git(work, { "commit", "-q", "-m", "same" });

    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> settings;
        char const* attributes = "";
    };
    std::string const tool = program.string();
    std::vector<Case> const cases = {
        { "clean and smudge filters", { { "filter.x.clean", tool }, { "filter.x.smudge", tool } }, "* filter=x\n" },
        { "a required filter", { { "filter.x.clean", tool }, { "filter.x.required", "true" } }, "* filter=x\n" },
        { "a long-running filter process", { { "filter.x.process", tool } }, "* filter=x\n" },
        { "a filter whose name holds dots", { { "filter.x.y.clean", tool } }, "* filter=x.y\n" },
        { "an external diff", { { "diff.external", tool } } },
        { "a diff driver's command", { { "diff.x.command", tool } }, "* diff=x\n" },
        { "a text conversion", { { "diff.x.textconv", tool } }, "* diff=x\n" },
        { "a file system monitor", { { "core.fsmonitor", tool } } },
        { "a hooks folder", { { "core.hooksPath", hooks.string() } } },
        { "pagers", { { "core.pager", tool }, { "pager.status", tool }, { "pager.diff", tool } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        git(work, { "checkout", "-q", "--", "." });
        std::filesystem::remove(work / "new.txt");
        for (auto const& [key, value] : c.settings)
            git(work, { "config", key, value });
        write_file_text(work / ".git" / "info" / "attributes", c.attributes);
        change_files();
        std::filesystem::remove(marker);

        auto status = run(git_status(runtime, work.string(), context));
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_TRUE(status->is_repo);
        ASSERT_GE(status->files.size(), 2u);
        EXPECT_EQ(status->files.front().path, "a.txt");
        EXPECT_EQ(status->files.back().path, "new.txt");
        auto tracked = run(git_file_diff(runtime, work.string(), "a.txt", context));
        ASSERT_TRUE(tracked) << tracked.error().message;
        EXPECT_NE(tracked->diff.find("-two\n+2"), std::string::npos) << tracked->diff;
        auto untracked = run(git_file_diff(runtime, work.string(), "new.txt", context));
        ASSERT_TRUE(untracked) << untracked.error().message;
        EXPECT_NE(untracked->diff.find("+fresh"), std::string::npos) << untracked->diff;
        auto branches = run(git_branches(runtime, work.string(), context));
        ASSERT_TRUE(branches);
        EXPECT_EQ(branches->current, "main");

        EXPECT_FALSE(std::filesystem::exists(marker)) << git_tools::test::read_file_text(marker);
        for (auto const& [key, value] : c.settings)
            git(work, { "config", "--unset-all", key });
    }
}

TEST_F(HostileConfigTest, a_submodule_with_a_filter_of_its_own_is_not_entered_and_an_included_filter_is_named)
{
    // A submodule whose own configuration holds a filter for all its files, dirty.
    auto library = dir.path / "library";
    git(dir.path, { "init", "-q", "-b", "main", library.string() });
    write_file_text(library / "lib.txt", "lib\n");
    git(library, { "add", "-A" });
    git(library, { "commit", "-q", "-m", "lib" });
    git(work, { "-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "lib" });
    git(work, { "commit", "-q", "-m", "library" });
    git(work / "lib", { "config", "filter.inner.clean", program.string() });
    write_file_text(work / ".git" / "modules" / "lib" / "info" / "attributes", "* filter=inner\n");
    // In the repository itself, a filter defined in an included file.
    write_file_text(dir.path / "included", "[filter \"outer\"]\n\tclean = " + program.string() + "\n");
    git(work, { "config", "include.path", (dir.path / "included").string() });
    write_file_text(work / ".git" / "info" / "attributes", "* filter=outer\n");
    struct timespec old_times[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    ::utimensat(AT_FDCWD, (work / "lib" / "lib.txt").c_str(), old_times, 0);
    ::utimensat(AT_FDCWD, (work / "a.txt").c_str(), old_times, 0);

    auto status = run(git_status(runtime, work.string(), context));
    ASSERT_TRUE(status) << status.error().message;
    auto diff = run(git_file_diff(runtime, work.string(), "a.txt", context));
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_FALSE(std::filesystem::exists(marker)) << git_tools::test::read_file_text(marker);
}
