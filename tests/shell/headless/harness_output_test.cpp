#include "base/fd.h"
#include "shell/headless/harness_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>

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

TEST(HarnessOutput, held_lines_that_waited_long_enough_go_out_while_the_hold_goes_on)
{
    OutputPipe fixture;
    fixture.output->hold();
    fixture.output->release_stale();
    fixture.line("{\"id\":1,\"ok\":1}");
    std::this_thread::sleep_for(2 * HarnessOutput::HOLD_AGE);
    fixture.output->release_stale();
    EXPECT_EQ(fixture.take(), "{\"id\":1,\"ok\":1}\n");
    fixture.line("{\"id\":2,\"ok\":2}");
    EXPECT_EQ(fixture.take(), "");
    fixture.output->release();
    EXPECT_EQ(fixture.take(), "{\"id\":2,\"ok\":2}\n");
}

TEST(HarnessOutput, what_is_held_goes_out_when_the_output_goes)
{
    OutputPipe fixture;
    fixture.output->hold();
    fixture.line("{\"id\":1,\"ok\":1}");
    fixture.output.reset();
    EXPECT_EQ(fixture.take(), "{\"id\":1,\"ok\":1}\n");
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
