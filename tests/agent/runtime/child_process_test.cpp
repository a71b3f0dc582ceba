/*
 * Runs real /bin/sh scripts through run_child_process and checks the text, exit code and flags
 * that come back. shell turns a script into spawn options, and run_child turns a runtime until
 * that child's task is done. To prove that a process is gone, a script writes its pid to a
 * temporary folder and the test polls it through /proc, which ties these tests to Linux. Time-out
 * parsing, output joining and stream capping are called directly, with no child.
 */
#include "agent/runtime/child_process.h"
#include "agent/runtime/host_command.h"

#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::agent;
using namespace std::chrono_literals;
using zephrin::test_support::TempDir;
using zephrin::test_support::TurnedRuntime;

namespace {

process::SpawnOptions shell(std::string script)
{
    return host_command("/bin/sh", { "-c", std::move(script) }, std::filesystem::temp_directory_path(),
        { .inherited = { { "PATH", "/usr/bin:/bin" } }, .forwarded = {} });
}

bool process_alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line))
        return false;
    // The name in parentheses may itself hold blanks or a closing bracket, so the last bracket
    // counts. In "123 (sleep) S 1" it stands at index 10 and the state letter at 12.
    auto close = line.rfind(')');
    // A killed process that has not been reaped yet keeps its /proc entry in state Z, and it
    // counts as ended here.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

pid_t read_pid(std::filesystem::path const& file)
{
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// The child run to its end on a runtime the test turns.
ProcessRunResult run_child(process::SpawnOptions const& command, double timeout_ms, std::stop_token cancel)
{
    TurnedRuntime turned;
    return turned.run(run_child_process(turned.runtime, command, timeout_ms, std::move(cancel)));
}

} // namespace

TEST(ParseTimeout, takes_numbers_texts_and_odd_values_the_way_the_tools_expect)
{
    struct Case {
        char const* label;
        std::optional<Json> value;
        double expected;
    };
    Case const cases[] = {
        { "missing", std::nullopt, 120000 },
        { "null", Json(nullptr), 1000 },
        { "true", Json(true), 1000 },
        { "fraction", Json(2500.7), 2500.7 },
        { "text with blanks", Json(" 2500 "), 2500 },
        { "exponent text", Json("2.5e3"), 2500 },
        { "empty text", Json(""), 1000 },
        { "words", Json("soon"), 120000 },
        { "inf", Json("inf"), 120000 },
        { "hex is no decimal", Json("0x10"), 120000 },
        { "array", Json::array({ 5000 }), 120000 },
        { "object", Json::object(), 120000 },
        { "negative", Json(-5), 1000 },
        { "too long", Json(10000000), 600000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty optional becomes a null pointer, which keeps an absent value apart from JSON
        // null: the first gives the default of 120000, the second the floor of 1000.
        EXPECT_DOUBLE_EQ(parse_timeout_ms(c.value ? &*c.value : nullptr, 120000, 600000), c.expected);
    }
}

TEST(ProcessOutput, streams_combine_without_trailing_blanks)
{
    EXPECT_EQ(combine_process_output("  a  \n", ""), "  a");
    EXPECT_EQ(combine_process_output("", "b\n"), "[stderr]\nb");
    EXPECT_EQ(combine_process_output("out\n", "err\n"), "out\n[stderr]\nerr");
    EXPECT_EQ(combine_process_output(" \n", "\xEF\xBB\xBF"), "");
}

TEST(CappedStreamText, cuts_a_long_stream_in_the_middle_while_it_is_read)
{
    CappedStreamText text;
    // The chunks run from 'a' to 'y', so the first and last characters of the result show that
    // both ends survived the cut. The sixteenth chunk brings the total to 128000, the first past
    // 120000.
    for (int i = 0; i < 25; ++i)
        text.append(std::string(8000, static_cast<char>('a' + i)));
    auto result = text.finish();
    // 200000 bytes arrived; the text was cut back to 60000 units plus a marker once it
    // passed 120000, and grew again after that.
    EXPECT_LT(result.size(), 130000u);
    EXPECT_NE(result.find("characters truncated"), std::string::npos);
    EXPECT_EQ(result.front(), 'a');
    EXPECT_EQ(result.back(), 'y');
}

TEST(RunChildProcess, collects_both_streams_and_the_exit_code)
{
    auto result = run_child(shell("printf 'out\\n'; printf 'err' >&2; exit 3"), 10000, {});
    EXPECT_FALSE(result.start_error);
    EXPECT_EQ(result.stdout_text, "out\n");
    EXPECT_EQ(result.stderr_text, "err");
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.cancelled);
}

TEST(RunChildProcess, a_program_that_cannot_start_gives_only_the_system_reason)
{
    auto command = shell("true");
    command.program = "/nonexistent/program";
    auto result = run_child(command, 10000, {});
    // ASSERT stops the test here, since the next line reads through the optional.
    ASSERT_TRUE(result.start_error);
    EXPECT_EQ(result.start_error->message, "No such file or directory (os error 2)");
    EXPECT_FALSE(result.exit_code);
    EXPECT_TRUE(result.stdout_text.empty());
}

// The shell ends at once but its background job keeps the output open: the run waits
// for the time-out, kills what holds the pipe, and keeps the output printed before.
TEST(RunChildProcess, a_background_job_holding_the_output_ends_with_the_time_out)
{
    // setsid moves the sleep into a session of its own, where a kill aimed at the shell's process
    // group would miss it; both forms must end.
    for (std::string launch : { "sleep 31.7", "setsid sleep 31.7" }) {
        SCOPED_TRACE(launch);
        TempDir dir;
        auto pid_file = dir.path / "job.pid";
        auto started = std::chrono::steady_clock::now();
        auto result = run_child(shell(launch + " & echo $! > '" + pid_file.string() + "'; echo hi"), 1000, {});
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << "the shell itself had exited";
        EXPECT_EQ(result.stdout_text, "hi\n");
        // The lower bound leaves 100 ms of slack under the time-out; the upper one is far below
        // 31.7 s, so a sleep that ended by itself cannot pass.
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 4s) << "the pipe closed when its holder was killed, well inside the grace";
        EXPECT_TRUE(ends_within(read_pid(pid_file), 2s));
        EXPECT_EQ(combine_process_output(result.stdout_text, result.stderr_text), "hi");
    }
}

TEST(RunChildProcess, cancellation_stops_the_child_at_once_and_the_time_out_never_fires)
{
    TempDir dir;
    auto pid_file = dir.path / "child.pid";
    std::stop_source cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    // exec puts sleep in the shell's place under the same pid, so the number written from $$ is
    // that of the process to be killed.
    auto result = run_child(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), 600000, cancel.get_token());
    // A std::thread that is still joinable when destroyed ends the program, and the lambda uses
    // cancel by reference.
    canceller.join();
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.exit_code) << "a killed child has no exit code of its own";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(ends_within(read_pid(pid_file), 2s));
}

TEST(RunChildProcess, a_flood_of_output_is_read_as_it_comes_and_kept_bounded)
{
    // Three million bytes are far more than a pipe holds. Unless they are drained while the child
    // runs, tr blocks on its write and the run cannot end with 0.
    auto result = run_child(shell("head -c 3000000 /dev/zero | tr '\\0' x"), 30000, {});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_LT(result.stdout_text.size(), 130000u);
    EXPECT_NE(result.stdout_text.find("characters truncated"), std::string::npos);
}
