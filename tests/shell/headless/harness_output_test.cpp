#include "base/files/fd.h"
#include "shell/headless/harness_output.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

// The output on a pipe whose read end never waits, with a counter of the writes that
// reached it.
struct OutputPipe {
    UniqueFd read_end;
    UniqueFd write_end;
    std::unique_ptr<HarnessOutput> output;

    OutputPipe()
    {
        int fds[2];
        VERIFY(::pipe2(fds, O_NONBLOCK) == 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        // Room for the largest case below without a short write.
        ::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20);
        output = std::make_unique<HarnessOutput>(write_end.get());
    }

    // Everything written so far.
    std::string take()
    {
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

    void line(std::string_view text)
    {
        std::string_view pieces[] = { text };
        output->write_line(pieces);
    }
};

} // namespace

TEST(HarnessOutput, held_lines_go_out_at_the_release_in_the_order_written)
{
    OutputPipe fixture;
    fixture.output->hold();
    fixture.line("{\"id\":1,\"ok\":null}");
    std::string_view pieces[] = { "{\"id\":2,", "\"ok\":", "\"two\"}" };
    fixture.output->write_line(pieces);
    fixture.output->write(OrderedJson { { "event", "e" }, { "window", "main" }, { "payload", nullptr } });
    EXPECT_EQ(fixture.take(), "");

    fixture.output->release();
    EXPECT_EQ(fixture.take(),
        "{\"id\":1,\"ok\":null}\n{\"id\":2,\"ok\":\"two\"}\n{\"event\":\"e\",\"window\":\"main\",\"payload\":null}\n");

    // Once released, a line goes out as it is written.
    fixture.line("{\"id\":3,\"ok\":3}");
    EXPECT_EQ(fixture.take(), "{\"id\":3,\"ok\":3}\n");
}

TEST(HarnessOutput, a_line_of_another_thread_goes_out_after_what_is_held)
{
    OutputPipe fixture;
    fixture.output->hold();
    fixture.line("{\"id\":1,\"ok\":1}");
    std::thread([&] { fixture.line("{\"id\":2,\"ok\":2}"); }).join();
    EXPECT_EQ(fixture.take(), "{\"id\":1,\"ok\":1}\n{\"id\":2,\"ok\":2}\n");

    // The hold goes on for the holder.
    fixture.line("{\"id\":3,\"ok\":3}");
    EXPECT_EQ(fixture.take(), "");
    fixture.output->release();
    EXPECT_EQ(fixture.take(), "{\"id\":3,\"ok\":3}\n");
}

TEST(HarnessOutput, a_hold_of_another_thread_ends_with_its_lines_written_first)
{
    OutputPipe fixture;
    std::thread([&] {
        fixture.output->hold();
        fixture.line("{\"id\":1,\"ok\":1}");
    }).join();
    fixture.output->hold();
    EXPECT_EQ(fixture.take(), "{\"id\":1,\"ok\":1}\n");
    fixture.line("{\"id\":2,\"ok\":2}");
    EXPECT_EQ(fixture.take(), "");
    fixture.output->release();
    EXPECT_EQ(fixture.take(), "{\"id\":2,\"ok\":2}\n");
}

TEST(HarnessOutput, no_more_than_the_limit_is_held_and_a_large_line_goes_out_at_once)
{
    struct Case {
        char const* name;
        size_t line_size;
    };
    // Lines that fill the hold one after another, and one line larger than all of it.
    for (auto [name, line_size] :
        { Case { "small lines", 1000 }, Case { "one large line", 3 * HarnessOutput::HOLD_LIMIT } }) {
        SCOPED_TRACE(name);
        OutputPipe fixture;
        fixture.output->hold();
        std::string expected;
        size_t written = 0;
        for (int i = 0; written <= HarnessOutput::HOLD_LIMIT; ++i) {
            std::string text = "{\"id\":" + std::to_string(i) + ",\"ok\":\"" + std::string(line_size, 'x') + "\"}";
            fixture.line(text);
            expected += text + "\n";
            written += text.size() + 1;
        }
        std::string out = fixture.take();
        EXPECT_FALSE(out.empty());
        EXPECT_LE(expected.size() - out.size(), HarnessOutput::HOLD_LIMIT);
        EXPECT_EQ(out, expected.substr(0, out.size()));
        fixture.output->release();
        EXPECT_EQ(out + fixture.take(), expected);
    }
}

TEST(HarnessOutput, what_is_held_goes_out_when_the_output_goes)
{
    OutputPipe fixture;
    fixture.output->hold();
    fixture.line("{\"id\":1,\"ok\":1}");
    fixture.output.reset();
    EXPECT_EQ(fixture.take(), "{\"id\":1,\"ok\":1}\n");
}

namespace {

namespace asio = boost::asio;

// A stream whose reader lags: a pipe or a socket of little room whose write end blocks,
// as a client's does, and whose read end never waits.
struct LaggingStream {
    enum class Kind { Pipe, Socket };

    UniqueFd read_end;
    UniqueFd write_end;

    explicit LaggingStream(Kind kind)
    {
        int fds[2];
        if (kind == Kind::Pipe) {
            VERIFY(::pipe2(fds, O_CLOEXEC) == 0);
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
            ::fcntl(write_end.get(), F_SETPIPE_SZ, 4096);
        } else {
            VERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
            int size = 4096;
            ::setsockopt(write_end.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    }

    // What has arrived.
    std::string take()
    {
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

    // Everything up to `size` bytes, waiting for it up to a bound on a hang.
    std::string take_until(
        size_t size, std::function<void()> const& between_reads = [] {})
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (text.size() < size && std::chrono::steady_clock::now() < deadline) {
            text += take();
            between_reads();
            pollfd wait { read_end.get(), POLLIN, 0 };
            ::poll(&wait, 1, 1);
        }
        return text;
    }

    bool writer_blocks() const { return (::fcntl(write_end.get(), F_GETFL) & O_NONBLOCK) == 0; }
};

struct StreamCase {
    char const* name;
    LaggingStream::Kind kind;
};

constexpr StreamCase STREAM_CASES[] = {
    { "pipe", LaggingStream::Kind::Pipe },
    { "socket", LaggingStream::Kind::Socket },
};

// Far more than either stream holds, with a few large answers among small lines.
std::string write_many_lines(HarnessOutput& output)
{
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        size_t size = i % 500 == 7 ? 300 * 1000 : 500;
        std::string text = "{\"id\":" + std::to_string(i) + ",\"ok\":\"" + std::string(size, 'x') + "\"}";
        expected += text + "\n";
        output.write_text(std::move(text));
    }
    return expected;
}

} // namespace

TEST(HarnessOutput, on_a_loop_what_the_stream_cannot_take_waits_in_order_and_the_loop_writes_it_as_the_reader_reads)
{
    for (auto [name, kind] : STREAM_CASES) {
        SCOPED_TRACE(name);
        LaggingStream stream(kind);
        asio::io_context loop;
        auto running = asio::make_work_guard(loop);
        HarnessOutput output(stream.write_end.get());
        output.write_on_loop(loop);

        // Not one of these writes waits for the reader.
        std::string expected = write_many_lines(output);
        // A line of another thread, and one the holder lets go, come after what waits.
        std::thread([&] { output.write_text("{\"id\":\"other\",\"ok\":null}"); }).join();
        expected += "{\"id\":\"other\",\"ok\":null}\n";
        output.hold();
        output.write_text("{\"id\":\"held\",\"ok\":null}");
        output.release();
        expected += "{\"id\":\"held\",\"ok\":null}\n";

        std::string got = stream.take_until(expected.size(), [&] { loop.poll(); });
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        // The stream's own descriptor still blocks for whoever else writes to it.
        EXPECT_TRUE(stream.writer_blocks());
        output.leave_loop();
    }
}

TEST(HarnessOutput, leaving_the_loop_writes_what_waits_while_the_reader_reads_and_drops_it_when_the_reader_stops)
{
    for (auto [name, kind] : STREAM_CASES) {
        SCOPED_TRACE(name);
        {
            LaggingStream stream(kind);
            asio::io_context loop;
            HarnessOutput output(stream.write_end.get());
            output.write_on_loop(loop);
            std::string expected = write_many_lines(output);
            std::string got;
            std::thread reader([&] { got = stream.take_until(expected.size()); });
            output.leave_loop(std::chrono::seconds(20));
            reader.join();
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);

            // Off the loop a line waits for the reader again, rather than being kept.
            std::string bulk(64 * 1024, 'y');
            std::thread late_reader([&] { got = stream.take_until(bulk.size() + 1); });
            output.write_text(bulk);
            late_reader.join();
            EXPECT_TRUE(got == bulk + "\n");
        }
        {
            LaggingStream stream(kind);
            asio::io_context loop;
            HarnessOutput output(stream.write_end.get());
            output.write_on_loop(loop);
            std::string expected = write_many_lines(output);
            // A reader that takes nothing holds the end for the grace only.
            output.leave_loop(std::chrono::milliseconds(20));
            std::string got = stream.take();
            EXPECT_LT(got.size(), expected.size());
            EXPECT_TRUE(got == expected.substr(0, got.size()));
        }
    }
}

TEST(HarnessOutput, a_full_backlog_is_reported_and_room_is_announced_once_the_reader_has_taken_half_of_it)
{
    for (auto [name, kind] : STREAM_CASES) {
        SCOPED_TRACE(name);
        LaggingStream stream(kind);
        asio::io_context loop;
        auto running = asio::make_work_guard(loop);
        constexpr size_t LIMIT = 256 * 1024;
        HarnessOutput output(stream.write_end.get(), LIMIT);
        int rooms = 0;
        output.write_on_loop(loop, [&] { ++rooms; });

        std::string expected;
        std::string const line = "{\"id\":1,\"ok\":\"" + std::string(1000, 'x') + "\"}";
        while (!output.backlog_is_full()) {
            output.write_text(line);
            expected += line + "\n";
        }
        EXPECT_LT(expected.size(), 2 * LIMIT);
        // Until the reader takes half of what waits, there is no room.
        std::string got = stream.take_until(LIMIT / 4, [&] { loop.poll(); });
        loop.poll();
        EXPECT_EQ(rooms, 0);
        got += stream.take_until(expected.size() - got.size(), [&] { loop.poll(); });
        loop.poll();
        EXPECT_EQ(rooms, 1);
        EXPECT_FALSE(output.backlog_is_full());
        EXPECT_TRUE(got == expected);
        output.leave_loop();
    }
}

TEST(HarnessAnswers, an_answer_carries_its_call_id_as_the_json_writer_writes_it)
{
    // Integers take a shorter way out than other ids; every id must come back the same.
    Json const ids[] = {
        Json(0),
        Json(7),
        Json(-3),
        Json(std::numeric_limits<int64_t>::min()),
        Json(std::numeric_limits<int64_t>::max()),
        Json(std::numeric_limits<uint64_t>::max()),
        Json(2.5),
        Json(1e300),
        Json(-0.0),
        Json("seven"),
        Json("quote \" and \u00e9"),
    };
    OutputPipe fixture;
    std::shared_ptr<HarnessOutput> output = std::move(fixture.output);
    HarnessAnswers answers(output);
    for (Json const& id : ids) {
        SCOPED_TRACE(id.dump());
        uint64_t call = answers.register_call(id);
        answers.settle(call, true, JsonText { "1" });
        answers.settle(call, true, JsonText { "2" });
        EXPECT_EQ(fixture.take(), "{\"id\":" + id.dump() + ",\"ok\":1}\n");
        answers.settle(answers.register_call(id), false, JsonText { "\"no\"" });
        EXPECT_EQ(fixture.take(), "{\"id\":" + id.dump() + ",\"err\":\"no\"}\n");
    }
}

// Ids wait in a few slots named by the call's number, and in a map once a slot is taken
// by a call still unanswered: in any order of answers, each must come back once, its
// own, whichever place it waited in.
TEST(HarnessAnswers, many_calls_answered_out_of_order_each_get_their_own_id_once)
{
    OutputPipe fixture;
    std::shared_ptr<HarnessOutput> output = std::move(fixture.output);
    HarnessAnswers answers(output);
    std::vector<uint64_t> calls;
    for (int i = 0; i < 300; ++i)
        calls.push_back(answers.register_call(Json(1000 + i)));
    // The odd ones from the last down, then the even ones up, each answered twice; the
    // first call stays unanswered while later calls come, so theirs wait in the map.
    std::vector<int> order;
    for (int i = 299; i > 0; i -= 2)
        order.push_back(i);
    for (int i = 2; i < 300; i += 2)
        order.push_back(i);
    std::string expected;
    for (int i : order) {
        answers.settle(calls[static_cast<size_t>(i)], true, JsonText { std::to_string(i) });
        answers.settle(calls[static_cast<size_t>(i)], true, JsonText { "\"again\"" });
        expected += "{\"id\":" + std::to_string(1000 + i) + ",\"ok\":" + std::to_string(i) + "}\n";
        if (i == 150) {
            // Calls that come while others wait take the slots the answered ones left.
            for (int more = 0; more < 100; ++more) {
                uint64_t call = answers.register_call(Json("more " + std::to_string(more)));
                answers.settle(call, false, JsonText { "0" });
                expected += "{\"id\":\"more " + std::to_string(more) + "\",\"err\":0}\n";
            }
        }
    }
    answers.settle(calls[0], true, JsonText { "0" });
    answers.settle(calls[0], true, JsonText { "0" });
    expected += "{\"id\":1000,\"ok\":0}\n";
    EXPECT_EQ(fixture.take(), expected);
}

TEST(HarnessAnswers, a_written_answer_hands_its_buffer_back_and_one_left_waiting_for_the_reader_does_not)
{
    OutputPipe fixture;
    std::shared_ptr<HarnessOutput> output = std::move(fixture.output);
    HarnessAnswers answers(output);
    std::vector<std::string> returned;
    auto give_back = [&](std::string&& text) { returned.push_back(std::move(text)); };

    // Written at once: the same buffer, its text intact, comes back after the line left.
    std::string text = "[" + std::string(100'000, '7') + "]";
    char const* const buffer = text.data();
    answers.settle(answers.register_call(Json(1)), true, JsonText { text, give_back });
    answers.settle(answers.register_call(Json(2)), true, JsonText { std::move(text), give_back });
    EXPECT_EQ(fixture.take(),
        "{\"id\":1,\"ok\":[" + std::string(100'000, '7') + "]}\n{\"id\":2,\"ok\":[" + std::string(100'000, '7')
            + "]}\n");
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(returned[1].data(), buffer);
    EXPECT_EQ(returned[1].size(), 100'002u);

    // On a loop, a text the pipe cannot take is kept by the output until the reader
    // reads it: it must not come back while it still waits.
    boost::asio::io_context loop;
    output->write_on_loop(loop);
    std::string large = "\"" + std::string(3 << 20, 'x') + "\"";
    answers.settle(answers.register_call(Json(3)), true, JsonText { std::move(large), give_back });
    EXPECT_EQ(returned.size(), 2u);
    output->leave_loop(std::chrono::milliseconds(0));
}
