#include "base/fd.h"
#include "shell/headless/harness_input.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

// A pipe whose read end the input reads, and what the input handed on.
struct Fixture {
    UniqueFd read_end;
    UniqueFd write_end;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool ended = false;

    Fixture()
    {
        int fds[2];
        VERIFY(::pipe(fds) == 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }

    std::unique_ptr<HarnessInput> start()
    {
        return MUST(HarnessInput::start(read_end.get(),
            {
                .on_line =
                    [this](std::string line) {
                        std::lock_guard lock(mutex);
                        lines.push_back(std::move(line));
                        changed.notify_all();
                    },
                .on_end =
                    [this] {
                        std::lock_guard lock(mutex);
                        ended = true;
                        changed.notify_all();
                    },
            }));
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

    void wait_for_end()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended; });
    }
};

} // namespace

TEST(HarnessInput, hands_on_each_line_in_order_and_the_end_of_the_input)
{
    Fixture fixture;
    auto input = fixture.start();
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

TEST(HarnessInput, stopping_joins_the_reader_while_the_writer_keeps_the_input_open)
{
    Fixture fixture;
    auto input = fixture.start();
    fixture.write("{\"id\":1}\n");
    fixture.wait_for_lines(1);
    // The reader now waits for more input that never comes; stopping must not wait with it.
    input->stop();
    fixture.write("{\"id\":2}\n");
    input.reset();
    std::lock_guard lock(fixture.mutex);
    EXPECT_EQ(fixture.lines, std::vector<std::string> { "{\"id\":1}" });
    EXPECT_FALSE(fixture.ended) << "a stopped input is not an end of input";
}

TEST(HarnessInput, lines_longer_than_one_read_keep_what_follows_them_in_the_same_read)
{
    Fixture fixture;
    auto input = fixture.start();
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
