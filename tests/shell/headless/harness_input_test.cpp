#include "base/files/fd.h"
#include "shell/headless/harness_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

namespace asio = boost::asio;

// Where the input is read: on a thread of its own, or by a loop that a thread of the
// fixture runs.
enum class Reading { OnThread, OnLoop };

char const* name_of(Reading reading) { return reading == Reading::OnThread ? "on its thread" : "on the loop"; }

// A pipe whose read end the input reads, and what the input handed on.
struct Fixture {
    Reading reading;
    UniqueFd read_end;
    UniqueFd write_end;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::thread::id> line_threads;
    // How many lines had been handed on each time a read's lines were all in.
    std::vector<size_t> after_reads;
    // Runs after each read's lines are in, with how many have been handed on in all.
    std::function<void(size_t)> after_each_read;
    bool ended = false;
    asio::io_context loop;
    // Tasks handed to the loop by post_counted that have not begun to run.
    std::atomic<int> waiting_work { 0 };
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::thread runner;
    std::unique_ptr<HarnessInput> input;

    explicit Fixture(Reading how)
        : reading(how)
    {
        int fds[2];
        VERIFY(::pipe(fds) == 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }

    ~Fixture()
    {
        stop();
        if (runner.joinable()) {
            keep_running.reset();
            loop.stop();
            runner.join();
        }
    }

    void start() { start(read_end.get()); }

    void start(int fd)
    {
        HarnessInput::Handlers handlers {
            .on_line =
                [this](std::string line) {
                    std::lock_guard lock(mutex);
                    lines.push_back(std::move(line));
                    line_threads.push_back(std::this_thread::get_id());
                    changed.notify_all();
                },
            .on_end =
                [this] {
                    std::lock_guard lock(mutex);
                    ended = true;
                    changed.notify_all();
                },
            .after_read =
                [this] {
                    size_t handed_on = 0;
                    {
                        std::lock_guard lock(mutex);
                        after_reads.push_back(lines.size());
                        handed_on = lines.size();
                    }
                    if (after_each_read)
                        after_each_read(handed_on);
                },
            .work_waiting = [this] { return waiting_work.load() != 0; },
        };
        if (reading == Reading::OnThread) {
            input = MUST(HarnessInput::start(fd, std::move(handlers)));
            return;
        }
        input = MUST(HarnessInput::start(fd, std::move(handlers), loop));
        keep_running.emplace(loop.get_executor());
        runner = std::thread([this] { loop.run(); });
    }

    // Stops the input where its contract allows: read by the loop, on the loop's thread.
    void stop()
    {
        if (!input)
            return;
        if (!runner.joinable()) {
            input->stop();
            return;
        }
        std::promise<void> stopped;
        asio::post(loop, [&] {
            input->stop();
            stopped.set_value();
        });
        stopped.get_future().wait();
    }

    // Hands a task to the loop as the program's backend does, counted while it waits.
    void post_counted(std::function<void()> task)
    {
        ++waiting_work;
        asio::post(loop, [this, task = std::move(task)] {
            --waiting_work;
            task();
        });
    }

    void write(std::string_view bytes)
    {
        VERIFY(::write(write_end.get(), bytes.data(), bytes.size()) == ssize_t(bytes.size()));
    }

    void wait_for_lines(size_t count)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return lines.size() >= count; });
    }

    // Starts the input on the loop, writes `first`, and once `count` lines are in, stops
    // the input and gives what it handed on.
    std::vector<std::string> lines_from(std::string_view first, size_t count)
    {
        start();
        write(first);
        wait_for_lines(count);
        stop();
        std::lock_guard lock(mutex);
        return lines;
    }

    void wait_for_end()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended; });
    }
};

constexpr Reading READINGS[] = { Reading::OnThread, Reading::OnLoop };

} // namespace

TEST(HarnessInput, hands_on_each_line_in_order_and_the_end_of_the_input)
{
    for (Reading reading : READINGS) {
        SCOPED_TRACE(name_of(reading));
        Fixture fixture(reading);
        fixture.start();
        fixture.write("{\"id\":1}\n  \t\r\n\n{\"id\"");
        fixture.write(":2}\r\n");
        fixture.write(std::string(200000, 'x') + "\n");
        fixture.write("last without a line end");
        fixture.write_end.reset();
        fixture.wait_for_end();
        std::vector<std::string> expected
            = { "{\"id\":1}", "{\"id\":2}\r", std::string(200000, 'x'), "last without a line end" };
        EXPECT_EQ(fixture.lines, expected);
    }
}

TEST(HarnessInput, stopping_ends_the_reading_while_the_writer_keeps_the_input_open)
{
    for (Reading reading : READINGS) {
        SCOPED_TRACE(name_of(reading));
        Fixture fixture(reading);
        int const flags = ::fcntl(fixture.read_end.get(), F_GETFL);
        fixture.start();
        fixture.write("{\"id\":1}\n");
        fixture.wait_for_lines(1);
        // The reader now waits for more input that never comes; stopping must not wait
        // with it.
        fixture.stop();
        fixture.write("{\"id\":2}\n");
        fixture.input.reset();
        if (fixture.runner.joinable()) {
            // Whatever the loop still had queued for the input runs now, and does nothing.
            fixture.keep_running.reset();
            fixture.runner.join();
        }
        std::lock_guard lock(fixture.mutex);
        EXPECT_EQ(fixture.lines, std::vector<std::string> { "{\"id\":1}" });
        EXPECT_FALSE(fixture.ended) << "a stopped input is not an end of input";
        // Whoever reads the descriptor next finds it as it was given.
        EXPECT_EQ(::fcntl(fixture.read_end.get(), F_GETFL), flags);
    }
}

TEST(HarnessInput, lines_longer_than_one_read_keep_what_follows_them_in_the_same_read)
{
    for (Reading reading : READINGS) {
        SCOPED_TRACE(name_of(reading));
        Fixture fixture(reading);
        fixture.start();
        std::string const long_a(70000, 'a');
        std::string const long_b(300000, 'b');
        std::string const exactly_one_read(65536, 'c');
        fixture.write(long_a + "\nshort\n" + long_b + "\npart");
        fixture.write("ial\n" + exactly_one_read + "\n\n" + long_a);
        fixture.write_end.reset();
        fixture.wait_for_end();
        std::vector<std::string> expected = { long_a, "short", long_b, "partial", exactly_one_read, long_a };
        ASSERT_EQ(fixture.lines.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(fixture.lines[i], expected[i]) << "line " << i << " of " << fixture.lines[i].size() << " bytes";
    }
}

TEST(HarnessInput, a_pipe_read_by_a_loop_hands_its_lines_on_on_the_loops_thread_a_read_at_a_time)
{
    Fixture fixture(Reading::OnLoop);
    fixture.start();
    // One write to a pipe, so one read takes all three lines.
    fixture.write("{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n");
    fixture.wait_for_lines(3);
    fixture.write("{\"id\":4}\n");
    fixture.wait_for_lines(4);
    fixture.stop();
    std::lock_guard lock(fixture.mutex);
    for (std::thread::id thread : fixture.line_threads)
        EXPECT_EQ(thread, fixture.runner.get_id()) << "a line took a hop from another thread";
    // Each read's lines are all handed on before its after_read, which runs once per read.
    EXPECT_EQ(fixture.after_reads, (std::vector<size_t> { 3, 4 }));
}

TEST(HarnessInput, a_paused_loop_reads_no_more_until_it_resumes_and_then_hands_on_the_rest_in_order)
{
    Fixture fixture(Reading::OnLoop);
    fixture.start();
    fixture.write("{\"id\":1}\n");
    fixture.wait_for_lines(1);
    auto on_loop = [&](auto step) {
        std::promise<void> done;
        asio::post(fixture.loop, [&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    };
    on_loop([&] { fixture.input->pause(); });
    // The read under way when the pause came still hands its lines on; then no more is read.
    fixture.write("{\"id\":2}\n");
    fixture.wait_for_lines(2);
    std::string_view const waiting = "{\"id\":3}\n";
    fixture.write(waiting);
    int unread = 0;
    for (int turn = 0; turn < 20; ++turn)
        on_loop([&] { ::ioctl(fixture.read_end.get(), FIONREAD, &unread); });
    EXPECT_EQ(unread, int(waiting.size()));
    {
        std::lock_guard lock(fixture.mutex);
        EXPECT_EQ(fixture.lines.size(), 2u);
    }
    on_loop([&] { fixture.input->resume(); });
    fixture.write("{\"id\":4}\n");
    fixture.wait_for_lines(4);
    fixture.stop();
    std::lock_guard lock(fixture.mutex);
    EXPECT_EQ(fixture.lines, (std::vector<std::string> { "{\"id\":1}", "{\"id\":2}", "{\"id\":3}", "{\"id\":4}" }));
}

TEST(HarnessInput, a_resume_from_inside_a_read_keeps_the_lines_in_order)
{
    // The input's callbacks may pause and resume it. A resume there starts the next read
    // through the loop, which takes what is waiting; nothing read after it may overtake it.
    Fixture fixture(Reading::OnLoop);
    fixture.after_each_read = [&](size_t handed_on) {
        if (handed_on != 1)
            return;
        fixture.write("{\"id\":2}\n");
        fixture.input->pause();
        fixture.input->resume();
        fixture.write("{\"id\":3}\n");
    };
    EXPECT_EQ(
        fixture.lines_from("{\"id\":1}\n", 3), (std::vector<std::string> { "{\"id\":1}", "{\"id\":2}", "{\"id\":3}" }));
}

TEST(HarnessInput, calls_that_keep_coming_leave_the_loops_other_work_its_turn)
{
    // A caller that writes its next call as soon as a read's lines are in, so the input
    // is never empty when the loop could read it at once.
    constexpr size_t CALLS = 200;
    Fixture fixture(Reading::OnLoop);
    std::optional<size_t> reads_before_the_task;
    fixture.after_each_read = [&](size_t handed_on) {
        if (handed_on == 1) {
            asio::post(fixture.loop, [&] {
                std::lock_guard lock(fixture.mutex);
                reads_before_the_task = fixture.after_reads.size();
            });
        }
        if (handed_on < CALLS)
            fixture.write(fmt::format("{{\"id\":{}}}\n", handed_on + 1));
    };
    std::vector<std::string> lines = fixture.lines_from("{\"id\":1}\n", CALLS);
    std::lock_guard lock(fixture.mutex);
    ASSERT_TRUE(reads_before_the_task.has_value());
    EXPECT_LE(*reads_before_the_task, 10u) << "the loop's other work waited for the input to run dry";
    for (size_t i = 0; i < CALLS; ++i)
        EXPECT_EQ(lines[i], fmt::format("{{\"id\":{}}}", i + 1));
}

TEST(HarnessInput, a_line_written_after_work_was_handed_to_the_loop_waits_behind_that_work)
{
    // A command that hands its work to the loop and answers at once, and a caller that
    // reads the answer and writes its next line before the loop has run that work.
    Fixture fixture(Reading::OnLoop);
    fixture.after_each_read = [&](size_t handed_on) {
        if (handed_on != 1)
            return;
        fixture.post_counted([&] {
            std::lock_guard lock(fixture.mutex);
            fixture.lines.push_back("the work");
            fixture.changed.notify_all();
        });
        fixture.write("{\"id\":2}\n");
    };
    EXPECT_EQ(
        fixture.lines_from("{\"id\":1}\n", 3), (std::vector<std::string> { "{\"id\":1}", "the work", "{\"id\":2}" }));
}

TEST(HarnessInput, a_file_that_no_loop_can_wait_on_is_read_on_a_thread_of_its_own)
{
    char path[] = "/tmp/zephrin-harness-input-XXXXXX";
    UniqueFd file(::mkstemp(path));
    ASSERT_TRUE(file);
    ::unlink(path);
    std::string_view const text = "{\"id\":1}\n{\"id\":2}";
    ASSERT_EQ(::write(file.get(), text.data(), text.size()), ssize_t(text.size()));
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);

    Fixture fixture(Reading::OnLoop);
    fixture.start(file.get());
    fixture.wait_for_end();
    fixture.input.reset();
    std::lock_guard lock(fixture.mutex);
    EXPECT_EQ(fixture.lines, (std::vector<std::string> { "{\"id\":1}", "{\"id\":2}" }));
    for (std::thread::id thread : fixture.line_threads)
        EXPECT_NE(thread, fixture.runner.get_id());
}
