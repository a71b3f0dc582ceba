// The runner's behaviours (streams, input, limits, time limits, stops, the tree a kill
// reaches), through its one form, run_async, on a runtime the test turns; what a runtime
// of threads adds (the sequence, a busy pool, many runs at once) is in
// process_async_test.cpp.

#include "base/process/process.h"
#include "support/child_run.h"
#include "support/process_probe.h"
#include "support/set_user_id.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using namespace std::chrono_literals;
using test_support::process_alive;
using test_support::run_child;
using test_support::shell;
using test_support::TempDir;

namespace {

// Tries 200 times, 10 ms apart, so gives up after about two seconds with 0. Callers assert that
// the result is above 0 before using it, since 0 is no pid of a single process.
pid_t read_pid(std::filesystem::path const& file)
{
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        // A file that is missing, or that the shell has created but not yet filled, fails the
        // extraction and counts as not ready.
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

} // namespace

TEST(Process, collects_both_streams_and_the_exit_code)
{
    // Neither printf ends its text with a newline, so the comparisons below are exact, and the
    // non-zero exit still counts as a completed run, not as an error.
    auto output = run_child(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->ending, process::Output::Ending::Completed);
    EXPECT_EQ(output->stdout_text, "out");
    EXPECT_EQ(output->stderr_text, "err");
    EXPECT_EQ(output->status.kind, process::ExitStatus::Kind::Exited);
    EXPECT_EQ(output->status.code, 3);
    EXPECT_EQ(output->status.describe(), "exit code: 3");
    EXPECT_FALSE(output->status.success());
}

TEST(Process, arguments_reach_the_program_verbatim_without_a_shell)
{
    process::RunOptions options;
    options.spawn.program = "printf";
    // printf repeats its format for each argument left over, so four arguments give four pieces,
    // each closed by a bar. A shell in between would have replaced $(id) and the backquotes and
    // ended the command at the semicolon.
    options.spawn.arguments = { "%s|", "$(id)", "a b", "`x`;y", "-n" };
    auto output = run_child(options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "$(id)|a b|`x`;y|-n|");
}

// The kernel takes C strings, which end at the first NUL: "true\0rm" would reach it as plain
// "true". The run must fail with EINVAL instead of starting something other than what was asked
// for.
TEST(Process, a_nul_anywhere_in_what_reaches_the_kernel_refuses_the_run)
{
    using namespace std::string_literals;
    // Gives each case fresh options that would run, so a refusal can come only from the one field
    // that the case changes.
    auto base = [] {
        process::RunOptions options;
        options.spawn.program = "true";
        return options;
    };
    // The s suffix keeps the bytes after the NUL. A plain literal turned into a string would stop
    // there, and the case would test nothing.
    std::vector<std::function<void(process::RunOptions&)>> const poisons {
        [](auto& o) { o.spawn.program = "true\0rm"s; },
        [](auto& o) { o.spawn.arguments = { "a\0b"s }; },
        [](auto& o) { o.spawn.working_directory = std::filesystem::path("/tmp\0x"s); },
        [](auto& o) {
            // The name of a variable is checked apart from its value, which the next case covers.
            o.spawn.environment = { { "A\0B"s, "1" } };
        },
        [](auto& o) {
            o.spawn.environment = { { "A", "1\0"s } };
        },
    };
    for (std::size_t i = 0; i < poisons.size(); ++i) {
        auto options = base();
        poisons[i](options);
        auto output = run_child(options);
        ASSERT_FALSE(output) << "case " << i;
        EXPECT_EQ(output.error().os_error, EINVAL) << "case " << i;
    }
    // The unchanged options do run, so the refusals above were due to the NULs.
    EXPECT_TRUE(run_child(base()));
}

TEST(Process, a_missing_program_fails_with_the_os_error)
{
    process::RunOptions options;
    options.spawn.program = "zephrin-no-such-program";
    auto output = run_child(options);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, "zephrin-no-such-program: No such file or directory (os error 2)");

    // A name with a slash is taken as a path and not searched for in PATH, so this reaches the
    // same error, ENOENT (2), by the other way.
    options.spawn.program = "/nonexistent/tool";
    output = run_child(options);
    ASSERT_FALSE(output);
    EXPECT_NE(output.error().message.find("(os error 2)"), std::string::npos);
}

TEST(Process, environment_changes_set_and_remove_variables)
{
    ::setenv("ZEPHRIN_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("ZEPHRIN_PROCESS_TEST_DROP", "dropped", 1);
    // ${NAME-unset} gives the word only for a variable that does not exist, not for an empty one,
    // so it tells removal from setting to nothing.
    auto options
        = shell("echo \"$ZEPHRIN_PROCESS_TEST_KEEP/${ZEPHRIN_PROCESS_TEST_DROP-unset}/$ZEPHRIN_PROCESS_TEST_NEW\"");
    // No value means remove. The variable to keep is not named here, so it can reach the child
    // only by inheritance.
    options.spawn.environment
        = { { "ZEPHRIN_PROCESS_TEST_DROP", std::nullopt }, { "ZEPHRIN_PROCESS_TEST_NEW", "new value" } };
    auto output = run_child(options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "kept/unset/new value\n");

    // The kept variable is still set in this process, so "gone" in the output shows that nothing
    // was inherited, while the listed change still applies.
    options.spawn.inherit_environment = process::InheritEnvironment::No;
    options.spawn.environment = { { "ONLY", "this" } };
    options.spawn.arguments = { "-c", "echo \"${ZEPHRIN_PROCESS_TEST_KEEP-gone}/$ONLY\"" };
    output = run_child(options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "gone/this\n");
}

// cat writes back while it is still being fed, and the text fills the pipes both ways, so the
// runner must read and write side by side: writing everything first would leave both ends blocked.
// cat stops only at end of input, so a run that ends also shows that the input was closed.
TEST(Process, input_is_written_to_the_child_and_closed)
{
    process::RunOptions options;
    options.spawn.program = "cat";
    std::string big(300000, 'x'); // more than a pipe holds
    options.input = big;
    auto output = run_child(options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, big);
}

TEST(Process, a_child_that_ignores_its_input_does_not_break_the_run)
{
    auto options = shell("exit 0");
    // 1 << 20 is 1,048,576 bytes, more than a pipe holds by default, so part of the input is still
    // unwritten when the child exits. The broken pipe must neither fail the run nor kill this
    // process with SIGPIPE.
    options.input = std::string(1 << 20, 'x');
    auto output = run_child(options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->status.success());
}

TEST(Process, output_beyond_the_limit_is_dropped_without_blocking_the_child)
{
    // If the runner stopped reading at its limit, head would block on a full pipe and "done" would
    // never be written. The text on the other stream thus shows that the surplus was read and
    // thrown away.
    auto options = shell("head -c 2000000 /dev/zero; echo done >&2");
    options.stdout_limit = 1000;
    auto output = run_child(options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->ending, process::Output::Ending::Completed);
    EXPECT_EQ(output->stdout_text.size(), 1000u);
    EXPECT_TRUE(output->stdout_truncated);
    // The limit and the truncation mark belong to one stream: cutting stdout leaves stderr whole.
    EXPECT_FALSE(output->stderr_truncated);
    EXPECT_EQ(output->stderr_text, "done\n");
}

TEST(Process, the_time_limit_kills_the_whole_process_group)
{
    TempDir dir;
    auto pid_file = dir.path / "grandchild.pid";
    // $! is the pid of the sleep, a grandchild of this process. The shell waits for it, so both
    // are alive when the limit passes.
    auto options = shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
    options.timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto output = run_child(options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->ending, process::Output::Ending::TimedOut);
    EXPECT_EQ(output->status.kind, process::ExitStatus::Kind::Signalled);
    EXPECT_EQ(output->status.code, SIGKILL);
    // Well below the 30 s of the sleep, so the run ended by the kill and not because the sleep was
    // over.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    // The grandchild is no child of this process and cannot be waited for here, so its end is
    // polled for, up to about a second.
    for (int i = 0; i < 100 && process_alive(grandchild); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_alive(grandchild));
}

// The leader is gone before the time-out in both cases, so its group id alone no longer
// reaches what it left behind: a member of its group, or a process in a session of its
// own that still holds the output pipe.
TEST(Process, the_time_limit_reaches_what_an_exited_child_left_holding_its_output)
{
    // A background job of a non-interactive shell leads no process group, so setsid need not fork
    // and $! stays the pid of the sleep in both cases.
    for (std::string launch : { "sleep 30", "setsid sleep 30" }) {
        SCOPED_TRACE(launch);
        TempDir dir;
        auto pid_file = dir.path / "left.pid";
        // The shell exits right after its echo, but the sleep has inherited the output pipe. End
        // of file does not come while it lives, so the run goes on until the time limit.
        auto options = shell(launch + " & echo $! > '" + pid_file.string() + "'; echo hi");
        options.timeout = 300ms;
        // Longer than the 4 s allowed below, so a run that merely sat out the grace time, ending
        // after about 5.3 s, would fail the test.
        options.kill_grace = 5s;
        std::string seen;
        options.on_stdout = [&](std::string_view piece) { seen += piece; };
        auto started = std::chrono::steady_clock::now();
        auto output = run_child(options);
        ASSERT_TRUE(output) << output.error().message;
        EXPECT_EQ(output->ending, process::Output::Ending::TimedOut);
        // The ending and the status tell different things: the run timed out, yet the shell itself
        // had already ended with 0, which the later kill must not overwrite.
        EXPECT_TRUE(output->exited_before_kill);
        EXPECT_EQ(output->status.describe(), "exit code: 0");
        EXPECT_EQ(seen, "hi\n");
        EXPECT_TRUE(output->stdout_text.empty()) << "a sink takes the output in place of the text";
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the pipe closed when its holder died";

        pid_t left = read_pid(pid_file);
        ASSERT_GT(left, 0);
        for (int i = 0; i < 100 && process_alive(left); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(process_alive(left));
    }
}

// The stop comes while the child runs: once its first words have arrived.
TEST(Process, a_stop_request_kills_the_child)
{
    std::stop_source stop;
    auto options = shell("echo started; sleep 30");
    options.stop = stop.get_token();
    // The request is made from inside the run's own sink. Should the output arrive in several
    // pieces, the later requests have no effect.
    options.on_stdout = [&](std::string_view) { stop.request_stop(); };
    auto started = std::chrono::steady_clock::now();
    auto output = run_child(options);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->ending, process::Output::Ending::Stopped);
    EXPECT_EQ(output->status.describe(), "signal: 9");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Process, a_child_killed_by_a_signal_reports_it)
{
    // $$ is the shell's own pid, so the shell dies by signal 15 and has no exit code to report.
    auto output = run_child(shell("kill -TERM $$"));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->status.kind, process::ExitStatus::Kind::Signalled);
    EXPECT_EQ(output->status.describe(), "signal: 15");
}

TEST(Process, the_working_directory_is_applied)
{
    TempDir dir;
    auto options = shell("pwd");
    options.spawn.working_directory = dir.path;
    auto output = run_child(options);
    ASSERT_TRUE(output) << output.error().message;
    // pwd may print the path with its links resolved, so the expected path is resolved too, in
    // case the temporary directory lies behind a link.
    EXPECT_EQ(output->stdout_text, std::filesystem::canonical(dir.path).string() + "\n");
}

// A child started without new privileges keeps that bound through every program it runs,
// so a set-user-id program it starts runs with its caller's rights; the default leaves
// the child as this process is.
TEST(Process, a_child_without_new_privileges_gains_no_rights_through_a_set_user_id_program)
{
    TempDir parent;
    // Leaves mode 0755 (0777 without the write bits of group and others), so another user can
    // reach the program inside but not replace it.
    std::filesystem::permissions(parent.path,
        std::filesystem::perms::all & ~std::filesystem::perms::others_write & ~std::filesystem::perms::group_write);
    test_support::SetUserIdProgram program(parent.path, "sudo");
    // Where such a program cannot be set up, the test is skipped with the reason given.
    if (program.unavailable())
        GTEST_SKIP() << *program.unavailable();

    struct Case {
        process::Privileges privileges;
        char const* bound;
        bool gains;
    };
    // The first case shows that the program does gain rights when allowed to. Without it, the
    // missing mark in the second case would prove nothing.
    for (auto const& c : { Case { process::Privileges::MayGain, "NoNewPrivs:\t0", true },
             Case { process::Privileges::NoNewPrivileges, "NoNewPrivs:\t1", false } }) {
        SCOPED_TRACE(c.bound);
        // The bound holds below a shell of the child's and a program it starts.
        auto options = shell("sh -c 'grep NoNewPrivs /proc/self/status'; "
            + test_support::SetUserIdProgram::as_nobody(program.program().string()));
        options.spawn.privileges = c.privileges;
        auto output = run_child(options);
        ASSERT_TRUE(output) << output.error().message;
        // The grep runs first, so its line leads the output, and what the set-user-id program
        // prints comes after it.
        EXPECT_TRUE(output->stdout_text.starts_with(std::string(c.bound) + "\n")) << output->stdout_text;
        EXPECT_EQ(output->stdout_text.find(test_support::SetUserIdProgram::GAINED) != std::string::npos, c.gains)
            << output->stdout_text;
    }
}

TEST(Process, dropping_a_running_child_kills_and_reaps_it)
{
    // Kept outside the block, because the child is destroyed at the block's end and its pid is
    // needed after that.
    pid_t pid = 0;
    {
        process::SpawnOptions options;
        options.program = "sleep";
        options.arguments = { "30" };
        auto child = process::Child::spawn(options);
        ASSERT_TRUE(child) << child.error().message;
        pid = child->pid();
        EXPECT_TRUE(child->running());
        EXPECT_FALSE(child->try_wait());
    }
    EXPECT_FALSE(process_alive(pid));
    // Signal 0 only asks whether the pid exists. It succeeds for a zombie too, so a failure shows
    // that the child was waited for as well as killed.
    EXPECT_NE(::kill(pid, 0), 0); // reaped, not a zombie
}

TEST(Process, a_spawned_child_reads_and_writes_through_its_pipes)
{
    process::SpawnOptions options;
    options.program = "cat";
    // Only stdin has to be asked for as a pipe here; stdout_fd is readable below with that option
    // left at its default.
    options.stdin_stream = process::Stream::Pipe;
    auto child = process::Child::spawn(options);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_EQ(::write(child->stdin_fd(), "hello", 5), 5);
    // cat ends at end of input, so without this close the wait at the end would never return.
    child->close_stdin();
    char buffer[16] {};
    // The buffer has room for 16 bytes, so a count of exactly 5 shows that nothing else came
    // along.
    ASSERT_EQ(::read(child->stdout_fd(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_TRUE(child->wait().success());
}

namespace {

// Sends both output streams to nowhere, since the tests below look only at how the child ends. The
// caller owns the child that is returned, and dropping it would kill the process.
process::Child spawn_shell(std::string script)
{
    process::SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = { "-c", std::move(script) };
    options.stdout_stream = process::Stream::Null;
    options.stderr_stream = process::Stream::Null;
    return MUST(process::Child::spawn(options));
}

} // namespace

TEST(ProcessWaitAsync, hands_the_exit_status_to_the_sequence_without_holding_a_thread)
{
    // One blocking thread, kept busy: the wait must not need it.
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1 });
    std::promise<void> release;
    // A shared future can be copied, so the job holds its own and the lambda stays copyable.
    auto released = release.get_future().share();
    (void)runtime.spawn_blocking([released] { released.wait(); });
    auto sequence = runtime.make_sequence();
    std::promise<std::pair<process::ExitStatus, bool>> ended;
    process::wait_async(
        runtime, spawn_shell("exit 3"),
        [&](process::ExitStatus status) {
            // Whether the sequence is current can be asked only inside the callback, so the answer
            // travels out with the status.
            ended.set_value({ status, sequence.is_current() });
        },
        sequence);
    // Blocks the test's thread until the callback has run. A wait that needed the busy blocking
    // thread would hang here.
    auto [status, on_sequence] = ended.get_future().get();
    EXPECT_EQ(status.kind, process::ExitStatus::Kind::Exited);
    EXPECT_EQ(status.code, 3);
    EXPECT_TRUE(on_sequence);
    // Comes after the checks, so the only blocking thread was taken for the whole wait.
    release.set_value();
}

TEST(ProcessWaitAsync, a_runtime_that_shuts_down_first_kills_and_reaps_the_child)
{
    // Held by pointer so that the test can end the runtime at a moment of its choosing.
    auto runtime = std::make_unique<Runtime>(RuntimeOptions { .workers = 2 });
    auto child = spawn_shell("sleep 60");
    // Read now, because the child is moved into the wait below.
    pid_t pid = child.pid();
    bool completed = false;
    process::wait_async(*runtime, std::move(child), [&](process::ExitStatus) { completed = true; });
    // The child sleeps for 60 s, so it is still running here, and only the end of the runtime can
    // account for its death. The completion must then stay uncalled.
    runtime.reset();
    EXPECT_FALSE(completed);
    EXPECT_FALSE(process_alive(pid));
    // Reaped: the pid is no child of ours any more.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}
