#include "base/process/process.h"
#include "base/process/process_task.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"
#include "support/tree_cgroups.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <stop_token>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zephrin;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::parent_of;
using test_support::process_alive;
using test_support::process_state;
using test_support::shell;
using test_support::TempDir;
using test_support::tree_holdings;
using test_support::UsingTreeCgroups;

namespace {

pid_t read_pid(std::filesystem::path const& file)
{
    pid_t pid = 0;
    (void)eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
    });
    return pid;
}

struct Finished {
    ErrorOr<process::Output> output;
    bool on_sequence = false;
    std::chrono::steady_clock::time_point at;
};

// Starts the run and gives a future of its end, as the completion saw it.
std::future<Finished> start(Runtime& runtime, Sequence sequence, process::RunOptions options)
{
    auto promise = std::make_shared<std::promise<Finished>>();
    auto future = promise->get_future();
    process::run_async(runtime, std::move(options), sequence, [promise, sequence](ErrorOr<process::Output> output) {
        promise->set_value({ std::move(output), sequence.is_current(), std::chrono::steady_clock::now() });
    });
    return future;
}

// A runtime whose one blocking thread is kept busy for the whole test: nothing of a run
// may need it.
struct BusyRuntime {
    Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 1 } };
    std::promise<void> release;
    BusyRuntime()
    {
        auto released = release.get_future().share();
        (void)runtime.spawn_blocking([released] { released.wait(); });
    }
    ~BusyRuntime() { release.set_value(); }
};

} // namespace

TEST(ProcessRunAsync, collects_streams_input_and_status_on_the_sequence_without_a_blocking_thread)
{
    BusyRuntime busy;
    auto sequence = busy.runtime.make_sequence();

    auto streams = start(busy.runtime, sequence, shell("printf out; printf err >&2; exit 3"));
    auto ended = streams.get();
    ASSERT_TRUE(ended.output) << ended.output.error().message;
    EXPECT_TRUE(ended.on_sequence);
    EXPECT_EQ(ended.output->ending, process::Output::Ending::Completed);
    EXPECT_EQ(ended.output->status.describe(), "exit code: 3");
    EXPECT_EQ(ended.output->stdout_text, "out");
    EXPECT_EQ(ended.output->stderr_text, "err");

    // More input than a pipe holds, and output beyond the limit dropped without
    // blocking the child.
    process::RunOptions cat;
    cat.spawn.program = "cat";
    cat.input = std::string(300000, 'x');
    cat.stdout_limit = 1000;
    auto copied = start(busy.runtime, sequence, cat).get();
    ASSERT_TRUE(copied.output) << copied.output.error().message;
    EXPECT_EQ(copied.output->stdout_text, std::string(1000, 'x'));
    EXPECT_TRUE(copied.output->stdout_truncated);
    EXPECT_TRUE(copied.output->status.success());
}

TEST(ProcessRunAsync, pieces_reach_the_sinks_on_the_sequence_before_the_completion)
{
    BusyRuntime busy;
    auto sequence = busy.runtime.make_sequence();
    auto seen = std::make_shared<std::string>();
    auto off_sequence = std::make_shared<std::atomic<int>>(0);
    auto options = shell("echo one; sleep 0.1; echo two");
    options.on_stdout = [seen, off_sequence, sequence](std::string_view piece) {
        if (!sequence.is_current())
            ++*off_sequence;
        *seen += piece;
    };
    auto ended = start(busy.runtime, sequence, options).get();
    ASSERT_TRUE(ended.output) << ended.output.error().message;
    EXPECT_EQ(*seen, "one\ntwo\n");
    EXPECT_EQ(*off_sequence, 0);
    EXPECT_TRUE(ended.output->stdout_text.empty()) << "a sink takes the output in place of the text";
}

// The time limit is a timer of the runtime: many long children running at once on two
// workers and one busy blocking thread neither delay it nor are delayed by it.
TEST(ProcessRunAsync, a_time_limit_fires_on_time_while_many_other_children_run)
{
    BusyRuntime busy;
    auto sequence = busy.runtime.make_sequence();
    std::stop_source stop;
    std::vector<std::future<Finished>> long_runs;
    for (int i = 0; i < 24; ++i) {
        auto options = shell("sleep 20");
        options.stop = stop.get_token();
        long_runs.push_back(start(busy.runtime, sequence, options));
    }
    auto timed = shell("sleep 20");
    timed.timeout = 500ms;
    auto handed_over = std::chrono::steady_clock::now();
    auto timed_out = start(busy.runtime, sequence, timed);
    ASSERT_EQ(timed_out.wait_for(5s), std::future_status::ready);
    auto ended = timed_out.get();
    ASSERT_TRUE(ended.output) << ended.output.error().message;
    EXPECT_EQ(ended.output->ending, process::Output::Ending::TimedOut);
    EXPECT_EQ(ended.output->status.describe(), "signal: 9");
    EXPECT_GE(ended.at - handed_over, 500ms);
    EXPECT_LT(ended.at - handed_over, 1500ms);

    auto stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
    for (auto& run : long_runs) {
        ASSERT_EQ(run.wait_until(stopped_at + 5s), std::future_status::ready);
        auto stopped = run.get();
        ASSERT_TRUE(stopped.output) << stopped.output.error().message;
        EXPECT_EQ(stopped.output->ending, process::Output::Ending::Stopped);
    }
}

// A descendant that left the child's group and session (setsid) and one whose parent
// ended before the kill (a double fork) both carry the run's marks, so the kill that a
// time-out makes reaches them; for a child that inherits the environment as for one given
// an environment of its own (no variable to carry: the descriptor does).
TEST(ProcessTree, a_time_out_kills_descendants_that_left_with_setsid_or_a_double_fork)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    for (auto const& holding : tree_holdings())
        for (auto environment : { process::InheritEnvironment::Yes, process::InheritEnvironment::No }) {
            UsingTreeCgroups using_holding(holding.groups);
            SCOPED_TRACE(holding.name
                + (environment == process::InheritEnvironment::Yes ? ", inherited environment" : ", own environment"));
            TempDir dir;
            auto detached = dir.path / "detached.pid";
            auto double_forked = dir.path / "double-forked.pid";
            auto options = shell("setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $! > '" + detached.string()
                + "'; (setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $! > '" + double_forked.string()
                + "'); sleep 20");
            options.timeout = 700ms;
            options.spawn.inherit_environment = environment;
            if (environment == process::InheritEnvironment::No)
                options.spawn.environment = { { "PATH", "/usr/bin:/bin" } };
            auto output = start(runtime, runtime.make_sequence(), options).get().output;
            ASSERT_TRUE(output) << output.error().message;
            EXPECT_EQ(output->ending, process::Output::Ending::TimedOut);
            for (auto const& file : { detached, double_forked }) {
                pid_t pid = read_pid(file);
                ASSERT_GT(pid, 0) << file;
                EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << file << " still runs: " << pid;
            }
        }
}

TEST(ProcessTree, a_runtime_that_shuts_down_first_kills_the_tree_and_drops_the_completion)
{
    TempDir dir;
    auto pid_file = dir.path / "left.pid";
    auto runtime = std::make_unique<Runtime>(RuntimeOptions { .workers = 2 });
    auto completed = std::make_shared<std::atomic<bool>>(false);
    process::run_async(*runtime,
        shell("(setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'); sleep 30"),
        runtime->make_sequence(), [completed](ErrorOr<process::Output>) { *completed = true; });
    pid_t left = read_pid(pid_file);
    ASSERT_GT(left, 0);
    runtime.reset();
    EXPECT_FALSE(*completed);
    EXPECT_TRUE(eventually([&] { return !process_alive(left); }));
}

TEST(ProcessTree, killing_all_child_trees_ends_every_run_and_what_it_left_behind)
{
    for (auto const& holding : tree_holdings()) {
        SCOPED_TRACE(holding.name);
        UsingTreeCgroups using_holding(holding.groups);
        Runtime runtime(RuntimeOptions { .workers = 2 });
        TempDir dir;
        auto pid_file = dir.path / "left.pid";
        auto sequence = runtime.make_sequence();
        auto first = start(runtime, sequence, shell("sleep 30"));
        auto second = start(runtime, sequence,
            shell("(setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'); sleep 30"));
        pid_t left = read_pid(pid_file);
        ASSERT_GT(left, 0);

        process::kill_all_child_trees();
        for (auto* run : { &first, &second }) {
            ASSERT_EQ(run->wait_for(5s), std::future_status::ready);
            auto ended = run->get();
            ASSERT_TRUE(ended.output) << ended.output.error().message;
            EXPECT_EQ(ended.output->status.describe(), "signal: 9");
        }
        EXPECT_TRUE(eventually([&] { return !process_alive(left); }));
    }
}

// The exit skips its search of the machine's processes only while no marked child was
// ever started: one that has ended and been reaped still counts, since what it left
// behind carries its marks.
TEST(ProcessTree, killing_all_child_trees_ends_what_a_reaped_child_left_behind)
{
    for (auto const& holding : tree_holdings()) {
        SCOPED_TRACE(holding.name);
        UsingTreeCgroups using_holding(holding.groups);
        TempDir dir;
        auto pid_file = dir.path / "left.pid";
        process::SpawnOptions options;
        options.program = "/bin/sh";
        options.arguments
            = { "-c", "(setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'); exit 0" };
        options.stdout_stream = process::Stream::Null;
        options.stderr_stream = process::Stream::Null;
        auto child = MUST(process::Child::spawn(options));
        EXPECT_EQ(child.wait().describe(), "exit code: 0");
        pid_t left = read_pid(pid_file);
        ASSERT_GT(left, 0);
        ASSERT_TRUE(process_alive(left));

        process::kill_all_child_trees();
        EXPECT_TRUE(eventually([&] { return !process_alive(left); })) << "still runs: " << left;
    }
}

// Once this process is the subreaper, what a run leaves behind is handed to it and
// reaped here when it ends, while a child a handle owns keeps its status for the handle.
TEST(ChildSubreaper, adopted_orphans_are_reaped_and_owned_children_keep_their_status)
{
    ASSERT_TRUE(process::become_child_subreaper());
    Runtime runtime(RuntimeOptions { .workers = 2 });
    TempDir dir;
    auto pid_file = dir.path / "orphan.pid";

    process::SpawnOptions owned_options;
    owned_options.program = "/bin/sh";
    owned_options.arguments = { "-c", "exit 7" };
    owned_options.stdout_stream = process::Stream::Null;
    owned_options.stderr_stream = process::Stream::Null;
    auto owned = MUST(process::Child::spawn(owned_options));
    ASSERT_TRUE(eventually([&] { return process_state(owned.pid()) == 'Z'; }));

    auto ended = start(runtime, runtime.make_sequence(),
        shell("(sleep 0.5 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "')"))
                     .get();
    ASSERT_TRUE(ended.output) << ended.output.error().message;
    EXPECT_TRUE(ended.output->status.success());
    pid_t orphan = read_pid(pid_file);
    ASSERT_GT(orphan, 0);
    EXPECT_EQ(parent_of(orphan), ::getpid()) << "the orphan was handed to this process";
    EXPECT_TRUE(eventually([&] { return process_state(orphan) == 0; })) << "the ended orphan was reaped";

    process::reap_orphans(&runtime);
    EXPECT_EQ(owned.wait().describe(), "exit code: 7");
}

// A child started for the desktop (the browser a link opens) is the user's: the exit
// leaves it, and what it starts, running.
TEST(ProcessTree, a_child_without_the_tree_mark_outlives_the_kill_of_all_child_trees)
{
    auto spawn_sleeper = [](process::TreeMark mark) {
        process::SpawnOptions options;
        options.program = "sleep";
        options.arguments = { "30" };
        options.stdout_stream = process::Stream::Null;
        options.stderr_stream = process::Stream::Null;
        options.tree_mark = mark;
        return MUST(process::Child::spawn(options));
    };
    auto ours = spawn_sleeper(process::TreeMark::Yes);
    auto users = spawn_sleeper(process::TreeMark::No);
    EXPECT_TRUE(users.tree_pipe().empty());
    EXPECT_TRUE(users.tree_mark().empty());

    process::kill_all_child_trees();
    EXPECT_EQ(ours.wait().describe(), "signal: 9");
    EXPECT_TRUE(process_alive(users.pid()));
    EXPECT_FALSE(users.try_wait());
}

namespace {

// A shell line whose last process drops every tree mark before it runs: it leaves with
// the variable removed, descriptor 3 closed and its streams elsewhere, makes a session of
// its own and forks twice, so its parent is gone. It writes its pid to `pid_file`.
std::string escaping_descendant(std::filesystem::path const& pid_file)
{
    return "env -u ZEPHRIN_PROCESS_TREE setsid sh -c '(sleep 300 & echo $! > \"" + pid_file.string()
        + "\") &' 3>&- </dev/null >/dev/null 2>&1";
}

bool carries_no_mark(pid_t pid)
{
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
    std::string environment((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    // The mark at descriptor 3 is a pipe's read end; the program itself may open a file
    // there (sleep's locale set-up does, for a moment).
    auto third = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/3", ignored);
    return environment.find("ZEPHRIN_PROCESS_TREE=") == std::string::npos && !third.string().starts_with("pipe:");
}

} // namespace

// What drops every mark is out of the marks' reach, but not out of its control group:
// the time-out kills it, and so does the exit after its run has ended.
TEST(ProcessTree, a_descendant_that_drops_every_mark_dies_with_its_control_group)
{
    auto holdings = test_support::cgroup_holdings();
    if (holdings.empty())
        GTEST_SKIP() << "no control group can be made here (it needs root and a mounted hierarchy)";
    Runtime runtime(RuntimeOptions { .workers = 2 });
    for (auto const& holding : holdings) {
        SCOPED_TRACE(holding.name);
        UsingTreeCgroups using_holding(holding.groups);
        TempDir dir;

        auto timed_file = dir.path / "timed.pid";
        auto timed = shell(escaping_descendant(timed_file) + "; sleep 20");
        timed.timeout = 1000ms;
        auto timed_run = start(runtime, runtime.make_sequence(), timed);
        pid_t escaped = read_pid(timed_file);
        ASSERT_GT(escaped, 0);
        EXPECT_TRUE(carries_no_mark(escaped));
        auto ended = timed_run.get();
        ASSERT_TRUE(ended.output) << ended.output.error().message;
        EXPECT_EQ(ended.output->ending, process::Output::Ending::TimedOut);
        EXPECT_TRUE(eventually([&] { return !process_alive(escaped); })) << "still runs: " << escaped;

        auto left_file = dir.path / "left.pid";
        auto completed = start(runtime, runtime.make_sequence(), shell(escaping_descendant(left_file))).get();
        ASSERT_TRUE(completed.output) << completed.output.error().message;
        EXPECT_EQ(completed.output->ending, process::Output::Ending::Completed);
        pid_t left = read_pid(left_file);
        ASSERT_GT(left, 0);
        EXPECT_TRUE(carries_no_mark(left));
        ASSERT_TRUE(process_alive(left));
        process::kill_all_child_trees();
        EXPECT_TRUE(eventually([&] { return !process_alive(left); })) << "still runs: " << left;
    }
}

// A tree that keeps forking, held to 150 processes by a user's process limit, ends at its
// time-out with nothing of it left, however it is held: bash's b(){ b & b & wait; }; b,
// whose failed forks are tried again, and processes that fork whenever the limit lets
// them, each in a process group of its own and without the tree marks, so that only
// their parents lead to them and each slot a kill frees is taken again at once.
TEST(ProcessTree, a_fork_bomb_under_a_process_limit_ends_at_its_time_out)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running the bomb as a user of its own needs root";
    for (char const* tool : { "/usr/bin/prlimit", "/usr/bin/setpriv", "/usr/bin/perl", "/bin/bash" }) {
        if (::access(tool, X_OK) != 0)
            GTEST_SKIP() << "missing: " << tool;
    }
    struct Bomb {
        char const* name;
        char const* line;
    };
    Bomb const bombs[] = {
        { "bash bomb",
            "cd / && exec prlimit --nproc=150 setpriv --reuid={0} --regid={0} --clear-groups "
            "bash -c 'b(){{ b & b & wait; }}; b' 2>/dev/null" },
        { "bomb that leaves its group and its marks",
            "cd / && exec env -u ZEPHRIN_PROCESS_TREE prlimit --nproc=150 setpriv --reuid={0} --regid={0} "
            "--clear-groups perl -e 'while (1) {{ my $p = fork; if (!defined $p) {{ select(undef, undef, undef, "
            "0.01) }} elsif ($p == 0) {{ setpgrp(0, 0) }} }}' 3>&- </dev/null >/dev/null 2>&1" },
    };
    Runtime runtime(RuntimeOptions { .workers = 2 });
    for (auto const& holding : tree_holdings()) {
        for (auto const& bomb : bombs) {
            SCOPED_TRACE(holding.name + ", " + bomb.name);
            UsingTreeCgroups using_holding(holding.groups);
            // A user no other process has, so that the limit counts the bomb alone.
            uid_t const user = 3000000 + static_cast<uid_t>(::getpid() % 1000000);
            test_support::EndsProcessesOfUser left_over { user };
            auto options = shell(fmt::format(fmt::runtime(bomb.line), user));
            options.timeout = 1000ms;
            options.kill_grace = 200ms;
            auto handed_over = std::chrono::steady_clock::now();
            auto run = start(runtime, runtime.make_sequence(), options);
            // The bound on the answer holds on a loaded machine; the kill itself takes far less.
            ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
            auto ended = run.get();
            ASSERT_TRUE(ended.output) << ended.output.error().message;
            EXPECT_EQ(ended.output->ending, process::Output::Ending::TimedOut);
            EXPECT_LT(ended.at - handed_over, 3000ms);
            EXPECT_TRUE(eventually([&] { return test_support::processes_of_user(user).empty(); }, 3s))
                << test_support::processes_of_user(user).size() << " processes of the bomb still run";
        }
    }
}

namespace {

// A set whose groups fail in one way: none can be made, none can be entered, or a kill
// cannot be made.
class FailingCgroups final : public process::TreeCgroups {
public:
    enum class Failure {
        Make,
        Enter,
        Kill,
    };
    explicit FailingCgroups(Failure failure)
        : m_failure(failure)
    {
    }

    ErrorOr<std::unique_ptr<process::TreeCgroup>> make() override
    {
        if (m_failure == Failure::Make)
            return make_error("no group");
        // A process list that refuses the entry, or one that takes it and holds nothing.
        int fd = ::open("/dev/null", (m_failure == Failure::Enter ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        return std::make_unique<Group>(fd, kills);
    }
    void kill_all() override { }
    void remove_empty() override { }

    std::shared_ptr<std::atomic<int>> kills = std::make_shared<std::atomic<int>>(0);

private:
    class Group final : public process::TreeCgroup {
    public:
        Group(int fd, std::shared_ptr<std::atomic<int>> kills)
            : m_fd(fd)
            , m_kills(std::move(kills))
        {
        }
        ~Group() override { ::close(m_fd); }
        std::span<int const> entry_descriptors() const override { return { &m_fd, 1 }; }
        bool kill() override
        {
            ++*m_kills;
            return false;
        }

    private:
        int m_fd;
        std::shared_ptr<std::atomic<int>> m_kills;
    };

    Failure m_failure;
};

} // namespace

// A group that cannot be made, entered or killed leaves the child to its tree marks,
// which still reach what left with setsid.
TEST(ProcessTree, a_control_group_that_fails_leaves_the_tree_to_its_marks)
{
    using Failure = FailingCgroups::Failure;
    Runtime runtime(RuntimeOptions { .workers = 2 });
    for (auto failure : { Failure::Make, Failure::Enter, Failure::Kill }) {
        SCOPED_TRACE(static_cast<int>(failure));
        auto groups = std::make_shared<FailingCgroups>(failure);
        UsingTreeCgroups using_groups(groups);
        TempDir dir;
        auto pid_file = dir.path / "detached.pid";
        auto options
            = shell("setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $! > '" + pid_file.string() + "'; sleep 20");
        options.timeout = 700ms;
        auto ended = start(runtime, runtime.make_sequence(), options).get();
        ASSERT_TRUE(ended.output) << ended.output.error().message;
        EXPECT_EQ(ended.output->ending, process::Output::Ending::TimedOut);
        pid_t detached = read_pid(pid_file);
        ASSERT_GT(detached, 0);
        EXPECT_TRUE(eventually([&] { return !process_alive(detached); })) << "still runs: " << detached;
        // Groups that cannot be entered are dropped for the children that follow.
        EXPECT_EQ(process::tree_cgroups_if_open() == nullptr, failure == Failure::Enter);
        EXPECT_EQ(groups->kills->load(), failure == Failure::Kill ? 1 : 0);
    }
}

// A task started on a new sequence of `runtime`, and a future of its value.
template<typename T> static std::future<T> started_on(Runtime& runtime, Task<T> task)
{
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.make_sequence().post([task = std::make_shared<Task<T>>(std::move(task)), promise] {
        std::move(*task).start([promise](T value) { promise->set_value(std::move(value)); },
            [promise](std::exception_ptr thrown) { promise->set_exception(thrown); });
    });
    return future;
}

// The run as a step: a step that a deadline overtakes takes its child with it, and a stop
// request of the caller's own still reaches the child through the step.
TEST(ProcessRunToExit, a_step_that_goes_while_its_child_runs_kills_the_child_and_the_callers_stop_still_counts)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    TempDir dir;
    auto pid_file = dir.path / "child.pid";
    auto child = shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
    auto overtaken = started_on(runtime, with_deadline(runtime.clock(), 300ms, process::run_to_exit(runtime, child)));
    ASSERT_EQ(overtaken.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(overtaken.get().has_value());
    pid_t pid = read_pid(pid_file);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << "the child outlived its step";

    std::stop_source stop;
    auto options = shell("sleep 30");
    options.stop = stop.get_token();
    auto stopped = started_on(runtime, process::run_to_exit(runtime, std::move(options)));
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    auto output = stopped.get();
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->ending, process::Output::Ending::Stopped);
}

namespace {

Task<bool> all_exited(Runtime& runtime, std::vector<process::Child> children)
{
    co_await process::wait_for_exits(runtime, std::move(children));
    co_return true;
}

process::Child spawned(std::string script)
{
    process::SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = { "-c", std::move(script) };
    return MUST(process::Child::spawn(options));
}

} // namespace

// The wait for several children ends with the last of them, each one reaped by then, and
// holds no blocking thread meanwhile; with none it ends at once.
TEST(ProcessRunToExit, a_wait_for_several_exits_ends_with_the_last_child_and_reaps_them_all)
{
    BusyRuntime busy;
    EXPECT_TRUE(started_on(busy.runtime, all_exited(busy.runtime, {})).get());

    std::vector<process::Child> children;
    children.push_back(spawned("exit 0"));
    children.push_back(spawned("exec sleep 30"));
    pid_t quick = children[0].pid();
    pid_t slow = children[1].pid();
    auto ended = started_on(busy.runtime, all_exited(busy.runtime, std::move(children)));
    EXPECT_TRUE(eventually([&] { return process_state(quick) == 0; })) << "the first child was not reaped";
    EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
    ::kill(slow, SIGKILL);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    EXPECT_EQ(process_state(slow), 0) << "the last child was not reaped";
}
