/*
 * Checks shell commands run with an optional working folder and time-out, and the report on
 * whether commands can run in a folder. The first helpers start the asynchronous calls and wait,
 * and run_text() folds result or error into one string, so most tests compare whole texts,
 * including the order of JSON keys. Output cutting is also tested directly on strings, where the
 * byte counts can be exact. The last test repeats the main outcomes on a runtime with real
 * threads, to see on which sequence the answer arrives.
 */
#include "core/shell_runner/shell_runner.h"

#include "base/json/json_text.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace zephrin;
using namespace zephrin::shell_runner;

namespace {

// The runtime forms, turned to their end on the test's thread.
ErrorOr<OrderedJson> executed(ShellCommand const& command)
{
    test_support::TurnedRuntime turned;
    return turned.wait<ErrorOr<OrderedJson>>([&](Sequence sequence, std::function<void(ErrorOr<OrderedJson>)> done) {
        execute_shell_command(turned.runtime, command, std::move(sequence), std::move(done));
    });
}

OrderedJson permission_of(std::optional<std::string> const& working_directory)
{
    test_support::TurnedRuntime turned;
    return turned.wait<OrderedJson>([&](Sequence sequence, std::function<void(OrderedJson)> done) {
        check_command_execution_permission(turned.runtime, working_directory, std::move(sequence), std::move(done));
    });
}

// The "error: " prefix keeps a failed call apart from a result, which starts with a brace.
std::string run_text(ShellCommand const& command)
{
    auto result = executed(command);
    if (!result)
        return "error: " + result.error().message;
    return json::to_text(*result);
}

// Added after the cut, so a shortened text is longer than 50000 bytes as a whole.
std::string const SUFFIX = "...\n[output truncated at 50000 chars]";

// Whether the process is gone or only waits to be reaped by whoever inherited it.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means the process has been reaped and is gone.
    if (!std::getline(stat, line))
        return true;
    // The state letter follows the name in parentheses: in "12 (sleep) Z" the match is at index 9
    // and the letter at 11. Z marks a process that has ended but is not yet reaped.
    auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] == 'Z';
}

} // namespace

TEST(ShellRunner, a_command_gives_its_exit_code_and_both_streams_with_keys_in_byte_order)
{
    // The two empty braces leave the working folder and the time-out unset. The exit code 3 still
    // makes a result, with success false, not an error.
    EXPECT_EQ(run_text({ "printf 'out\\n'; printf err >&2; exit 3", {}, {} }),
        R"({"exitCode":3,"stderr":"err","stdout":"out\n","success":false})");
    EXPECT_EQ(run_text({ "echo \"$0\"", {}, {} }), R"({"exitCode":0,"stderr":"","stdout":"/bin/sh\n","success":true})");
    // A shell killed by a signal reads as 128 + the signal.
    EXPECT_EQ(run_text({ "kill -9 $$", {}, {} }), R"({"exitCode":137,"stderr":"","stdout":"","success":false})");
}

TEST(ShellRunner, output_is_cut_at_50000_bytes_on_a_character_boundary_and_bad_bytes_become_replacements)
{
    // Exactly at the limit nothing is cut; one byte more brings the suffix.
    EXPECT_EQ(cut_output(std::string(50000, 'a')), std::string(50000, 'a'));
    EXPECT_EQ(cut_output(std::string(50001, 'a')), std::string(50000, 'a') + SUFFIX);
    // Byte 50000 lies inside the euro sign: the text ends before it.
    EXPECT_EQ(cut_output(std::string(49998, 'a') + "\xE2\x82\xAC" + "b"), std::string(49998, 'a') + SUFFIX);
    // Each bad byte takes the three bytes of U+FFFD.
    EXPECT_EQ(cut_output("a\xFF\xFE"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
    std::string replacements;
    // Each replacement takes three bytes, so 16666 of them fill 49998. The 16667th would end at
    // 50001 and is dropped whole, which shows that the limit applies after bad bytes are replaced.
    for (int i = 0; i < 16666; ++i)
        replacements += "\xEF\xBF\xBD";
    EXPECT_EQ(cut_output(std::string(16667, '\xFF')), replacements + SUFFIX);
}

TEST(ShellRunner, a_long_output_through_the_shell_comes_back_cut)
{
    // The limit holds for each stream by itself: 70000 bytes on stdout are cut, while exactly
    // 50000 on stderr stay whole.
    auto result = executed({ "head -c 70000 /dev/zero | tr '\\0' x; head -c 50000 /dev/zero >&2", {}, {} });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["stdout"], std::string(50000, 'x') + SUFFIX);
    EXPECT_EQ((*result)["stderr"].get<std::string>().size(), 50000u);
    EXPECT_EQ((*result)["exitCode"], 0);
}

TEST(ShellRunner, the_time_out_fails_the_call_and_kills_the_command_with_what_it_started)
{
    test_support::TempDir dir;
    auto pid_file = dir.path / "pid";
    // The sleep runs in the background and its process id is saved before the shell waits. Killing
    // only the shell would leave the sleep alive, which is what the rest of the test looks for.
    auto result
        = executed({ "sleep 30 & echo $! > '" + pid_file.string() + "'; wait", dir.path.string(), uint64_t { 500 } });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Il comando è scaduto dopo 500 ms");
    std::ifstream stream(pid_file);
    pid_t sleeper = 0;
    stream >> sleeper;
    // A failed read leaves 0, and as /proc has no entry for process 0, ended() would report
    // success without having tested anything.
    ASSERT_GT(sleeper, 0);
    // The kill has been sent before the call returned; the reaping is up to whoever
    // inherited the process.
    for (int attempt = 0; attempt < 200 && !ended(sleeper); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop gives up after about two seconds (200 times 10 ms), far less than the 30 the sleep
    // would last by itself.
    EXPECT_TRUE(ended(sleeper));
}

TEST(ShellRunner, the_working_folder_must_be_a_directory_and_is_where_the_command_runs)
{
    test_support::TempDir dir;
    std::ofstream(dir.path / "file") << "x";
    EXPECT_EQ(run_text({ "pwd", dir.path.string(), {} }),
        R"({"exitCode":0,"stderr":"","stdout":")" + dir.path.string() + R"(\n","success":true})");
    // An empty folder text is not the same as none: it is refused like a file or a missing path,
    // while an unset one is accepted.
    for (auto folder : { std::string(), (dir.path / "file").string(), (dir.path / "missing").string() })
        EXPECT_EQ(
            run_text({ "pwd", folder, {} }), "error: La cartella di lavoro non esiste o non è accessibile: " + folder);
}

TEST(ShellRunner, a_command_with_a_nul_inside_is_refused_as_a_start_failure_without_a_suffix)
{
    // The length 8 keeps the zero byte and the "b" after it; without it the string would end at
    // "echo a". System calls take text that ends at a zero byte, so such a command cannot be
    // passed on whole.
    EXPECT_EQ(run_text({ std::string("echo a\0b", 8), {}, {} }),
        "error: Errore nell'esecuzione del comando: Invalid argument (os error 22)");
}

TEST(ShellRunner, the_permission_report_names_the_outcome_with_keys_in_byte_order)
{
    test_support::TempDir dir;
    std::ofstream(dir.path / "file") << "x";
    EXPECT_EQ(json::to_text(permission_of(std::nullopt)), R"({"ok":true,"platform":"linux","shell":"sh"})");
    EXPECT_EQ(json::to_text(permission_of(dir.path.string())), R"({"ok":true,"platform":"linux","shell":"sh"})");
    // An empty folder and a path that is a file get different codes. Both reports repeat the
    // folder as given, a key that is absent when all is well.
    EXPECT_EQ(json::to_text(permission_of("")),
        R"({"code":"INVALID_WORKING_DIR","ok":false,"platform":"linux","shell":"sh","workingDirectory":""})");
    auto file = (dir.path / "file").string();
    EXPECT_EQ(json::to_text(permission_of(file)),
        R"({"code":"WORKING_DIR_NOT_DIR","ok":false,"platform":"linux","shell":"sh","workingDirectory":")" + file
            + R"("})");
}

// On a runtime of threads, each answer comes on the caller's sequence: results, the
// time-out, a missing folder and a malformed command.
TEST(ShellRunner, a_runtime_of_threads_gives_each_answer_on_the_callers_sequence)
{
    // Unlike the helpers above, this runtime has worker threads of its own, so the test has to
    // wait for each answer.
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1 });
    auto sequence = runtime.make_sequence();
    test_support::TempDir dir;
    std::pair<ShellCommand, std::string> const requests[] = {
        { { "printf 'out\\n'; printf err >&2; exit 3", {}, {} },
            R"({"exitCode":3,"stderr":"err","stdout":"out\n","success":false})" },
        { { "sleep 30", {}, uint64_t { 300 } }, "error: Il comando è scaduto dopo 300 ms" },
        { { "pwd", (dir.path / "missing").string(), {} },
            "error: La cartella di lavoro non esiste o non è accessibile: " + (dir.path / "missing").string() },
        { { std::string("echo a\0b", 8), {}, {} },
            "error: Errore nell'esecuzione del comando: Invalid argument (os error 22)" },
    };
    for (auto const& [request, expected] : requests) {
        SCOPED_TRACE(request.command);
        // The callback refers to this promise, so each request gets a new one and is waited for
        // before the next starts.
        std::promise<std::pair<std::string, bool>> answered;
        execute_shell_command(runtime, request, sequence, [&](ErrorOr<OrderedJson> result) {
            // The sequence is asked inside the callback, the only place where the question
            // concerns the thread that answers. The value is carried out and judged on the test's
            // thread.
            answered.set_value(
                { result ? json::to_text(*result) : "error: " + result.error().message, sequence.is_current() });
        });
        auto future = answered.get_future();
        // The bound turns a lost answer into a failure instead of a hang. It also lies below the
        // 30 seconds of the sleep, so that request passes only if its 300 ms time-out works.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto [text, on_sequence] = future.get();
        EXPECT_EQ(text, expected);
        EXPECT_TRUE(on_sequence);
    }

    std::promise<std::string> reported;
    check_command_execution_permission(
        runtime, dir.path.string(), sequence, [&](OrderedJson report) { reported.set_value(json::to_text(report)); });
    EXPECT_EQ(reported.get_future().get(), R"({"ok":true,"platform":"linux","shell":"sh"})");
}
