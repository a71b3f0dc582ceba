#include "base/process/cgroup.h"
#include "base/process/process.h"
#include "base/text/random.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/tree_cgroups.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zephrin;
using namespace std::chrono_literals;
using test_support::cgroup_folder;
using test_support::cgroup_of;
using test_support::eventually;
using test_support::process_alive;

namespace {

struct VersionCase {
    std::string name;
    process::CgroupVersion version;
};

// The versions this process may make groups in.
std::vector<VersionCase> usable_versions()
{
    std::vector<VersionCase> usable;
    for (auto const& version : { VersionCase { "version 2", process::CgroupVersion::Two },
             VersionCase { "version 1", process::CgroupVersion::One } }) {
        if (process::open_tree_cgroups(version.version))
            usable.push_back(version);
    }
    return usable;
}

// A child of no tree (so of no group of ours) that runs `script` in /bin/sh.
process::Child spawn_untracked(std::string const& script)
{
    process::SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = { "-c", script };
    options.stdout_stream = process::Stream::Pipe;
    options.stderr_stream = process::Stream::Null;
    options.tree_mark = process::TreeMark::No;
    return MUST(process::Child::spawn(options));
}

pid_t first_line_pid(int fd)
{
    std::string text;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        text.push_back(c);
    return text.empty() ? 0 : static_cast<pid_t>(std::stoi(text));
}

} // namespace

// The child enters its group before its program runs, so what it forks is born there;
// the group goes once the child and its tree have ended.
TEST(TreeCgroups, a_childs_tree_is_born_in_its_group_and_the_group_goes_after_it)
{
    auto versions = usable_versions();
    if (versions.empty())
        GTEST_SKIP() << "no control group can be made here (it needs root and a mounted hierarchy)";
    for (auto const& [name, version] : versions) {
        SCOPED_TRACE(name);
        auto groups = MUST(process::open_tree_cgroups(version));
        test_support::UsingTreeCgroups using_groups(groups);

        std::filesystem::path folder;
        {
            process::SpawnOptions options;
            options.program = "/bin/sh";
            options.arguments = { "-c", "sleep 300 & echo $!; wait" };
            options.stderr_stream = process::Stream::Null;
            auto child = MUST(process::Child::spawn(options));
            ASSERT_NE(child.tree_cgroup(), nullptr);
            pid_t grandchild = first_line_pid(child.stdout_fd());
            ASSERT_GT(grandchild, 0);

            std::string group = cgroup_of(child.pid(), version);
            EXPECT_NE(group, cgroup_of(::getpid(), version));
            EXPECT_EQ(cgroup_of(grandchild, version), group);
            folder = cgroup_folder(group, version);
            ASSERT_FALSE(folder.empty());
            EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;

            process::kill_process_tree(child);
            EXPECT_EQ(child.wait().describe(), "signal: 9");
            EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
        }
        EXPECT_TRUE(eventually([&] {
            groups->remove_empty();
            return !std::filesystem::exists(folder);
        })) << folder;
    }
}

// Killing every tree, as the program's exit does, removes the groups and the set with
// them: the processes killed leave their groups within moments, and the removal waits for
// that instead of finding them still there.
TEST(TreeCgroups, killing_every_tree_leaves_no_group_behind)
{
    auto versions = usable_versions();
    if (versions.empty())
        GTEST_SKIP() << "no control group can be made here (it needs root and a mounted hierarchy)";
    for (auto const& [name, version] : versions) {
        SCOPED_TRACE(name);
        auto groups = MUST(process::open_tree_cgroups(version));
        test_support::UsingTreeCgroups using_groups(groups);

        process::SpawnOptions options;
        options.program = "/bin/sh";
        options.arguments = { "-c", "sleep 300 & sleep 300 & echo $!; wait" };
        options.stderr_stream = process::Stream::Null;
        auto child = MUST(process::Child::spawn(options));
        pid_t grandchild = first_line_pid(child.stdout_fd());
        ASSERT_GT(grandchild, 0);
        auto folder = cgroup_folder(cgroup_of(child.pid(), version), version);
        ASSERT_FALSE(folder.empty());

        groups->kill_all();
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
        EXPECT_FALSE(std::filesystem::exists(folder.parent_path())) << folder.parent_path();
        EXPECT_FALSE(process_alive(grandchild));
        EXPECT_EQ(child.wait().describe(), "signal: 9");
    }
}

// A set left by a run that ended without removing it (its lock is gone with its process)
// is killed and removed by the next set opened beside it; one still locked by a running
// program is left alone.
TEST(TreeCgroups, opening_a_set_ends_what_a_crashed_run_left_and_leaves_a_running_one)
{
    auto versions = usable_versions();
    if (versions.empty())
        GTEST_SKIP() << "no control group can be made here (it needs root and a mounted hierarchy)";
    for (auto const& [name, version] : versions) {
        SCOPED_TRACE(name);
        auto own = cgroup_folder(cgroup_of(::getpid(), version), version);
        ASSERT_FALSE(own.empty());
        auto crashed = own / ("zephrin-trees-" + random_hex(8));
        auto running = own / ("zephrin-trees-" + random_hex(8));
        // Both locked while they are made, as a program's own set is, so that a set opened
        // meanwhile by another test leaves them alone; the crashed run's lock goes below.
        int locks[2];
        for (int i = 0; auto const& set : { crashed, running }) {
            std::filesystem::create_directories(set / "c1");
            locks[i] = ::open(set.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(locks[i], 0);
            ASSERT_EQ(::flock(locks[i++], LOCK_EX | LOCK_NB), 0);
        }

        auto enter = [](std::filesystem::path const& group) {
            return spawn_untracked("echo 0 > '" + (group / "cgroup.procs").string() + "' && echo $$ && exec sleep 300");
        };
        auto left = enter(crashed / "c1");
        auto kept = enter(running / "c1");
        ASSERT_EQ(first_line_pid(left.stdout_fd()), left.pid());
        ASSERT_EQ(first_line_pid(kept.stdout_fd()), kept.pid());
        ::close(locks[0]);

        auto groups = MUST(process::open_tree_cgroups(version));
        EXPECT_EQ(left.wait().describe(), "signal: 9");
        EXPECT_TRUE(eventually([&] {
            groups->remove_empty();
            return !std::filesystem::exists(crashed);
        })) << crashed;
        EXPECT_TRUE(process_alive(kept.pid()));
        EXPECT_TRUE(std::filesystem::is_directory(running / "c1"));

        kept.kill_group();
        kept.wait();
        ::close(locks[1]);
        EXPECT_TRUE(eventually([&] {
            std::error_code ignored;
            std::filesystem::remove(running / "c1", ignored);
            return std::filesystem::remove(running, ignored);
        }));
    }
}
