/*
 * Checks how coroutine tasks wait, resume, fail and are freed. The small coroutines at the top
 * supply the steps: some park their completion with the test, others wait on a clock, throw or
 * return an error. A FrameProbe in a step's frame raises a counter owned by the test, so a count
 * of 0 means that no such frame is left. Tests either start a task with callbacks, or let
 * run_to_end drive it on a TurnedRuntime, where time is a manual clock's.
 */
#include "base/task.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <variant>

using namespace zephrin;
using namespace std::chrono_literals;

namespace {

// A local of a step's frame that counts the frames alive.
class FrameProbe {
public:
    explicit FrameProbe(int& alive)
        : m_alive(alive)
    {
        ++m_alive;
    }
    // A copy would lower the count a second time without having raised it.
    FrameProbe(FrameProbe const&) = delete;
    FrameProbe& operator=(FrameProbe const&) = delete;
    ~FrameProbe() { --m_alive; }

private:
    // Refers to the test's own counter, which must outlive every frame that holds a probe.
    int& m_alive;
};

// Awaits a completion that `parked` holds, with a probe in the frame.
Task<int> parked_step(int& alive, std::function<void(int)>& parked)
{
    FrameProbe probe(alive);
    // Moving the completion out leaves it in the test's hands: calling it resumes this frame, and
    // dropping it destroys the frame.
    co_return co_await completion_of<int>([&parked](std::function<void(int)> done) { parked = std::move(done); });
}

// Awaits the parked step, with a probe of its own.
Task<int> outer_step(int& alive, std::function<void(int)>& parked)
{
    FrameProbe probe(alive);
    int value = co_await parked_step(alive, parked);
    // The added 1 shows that the value passed through this step: 41 given to the completion ends
    // as 42.
    co_return value + 1;
}

// A begin that drops its completion before it returns, as a post to a stopped runtime does.
Task<int> dropped_at_once(int& alive)
{
    FrameProbe probe(alive);
    co_return co_await completion_of<int>([](std::function<void(int)>) {});
}

// Waits `delay` on the clock, then gives `value`.
Task<int> after(Clock& clock, Clock::Duration delay, int value)
{
    // A local of the frame, so the timer lives through the wait and goes when the frame goes, even
    // if the step is ended early.
    std::unique_ptr<Timer> timer;
    // The timer reports on the sequence the task runs on, so the step resumes there.
    auto sequence = co_await this_sequence();
    co_await completion_of<bool>([&](std::function<void(bool)> done) {
        timer = clock.start_timer(
            delay, [done] { done(true); }, sequence);
    });
    co_return value;
}

// Returns a plain int, so it has no error value to carry the exception, which must reach whoever
// runs the task.
Task<int> throws_after(Clock& clock, Clock::Duration delay)
{
    co_await after(clock, delay, 0);
    throw std::runtime_error("broke");
}

// Has three outcomes by its text: a length, an error for an empty text, or an exception for
// "throw". It takes the text by value, so the frame owns it.
Task<ErrorOr<int>> parse(std::string text)
{
    if (text.empty())
        co_return make_error("empty");
    if (text == "throw")
        throw std::runtime_error("thrown: " + text);
    co_return static_cast<int>(text.size());
}

Task<ErrorOr<int>> doubled(std::string text)
{
    // On an error the macro ends this step with that error, so the doubling below is reached only
    // with a length: "abc" gives 3, then 6.
    CO_TRY(length, co_await parse(std::move(text)));
    co_return length * 2;
}

// A caller-driven runtime and its clock, as the tests of tasks use them.
struct TurnedRuntime {
    // With the caller as driver, posted work runs only when the test turns the runtime, so each
    // test decides how far things go.
    Runtime runtime { RuntimeOptions { .blocking_threads = 1, .network_threads = 1, .driver = Driver::Caller } };
    ManualClock clock;
};

} // namespace

TEST(Task, a_completion_dropped_uncalled_destroys_every_frame_it_would_have_resumed)
{
    int alive = 0;
    std::function<void(int)> parked;
    bool ended = false;
    outer_step(alive, parked).start([&](int) { ended = true; }, [&](std::exception_ptr) { ended = true; });
    // Checked right after start, which has therefore run both steps up to the wait before
    // returning.
    ASSERT_EQ(alive, 2) << "both steps wait";
    ASSERT_TRUE(parked);

    // Drops the only completion. Nothing could resume the inner step any more, so it must go, and
    // the outer step waiting for it too.
    parked = nullptr;
    EXPECT_EQ(alive, 0) << "the frames outlived the completion that alone could resume them";
    EXPECT_FALSE(ended);

    // Dropped before its begin returned.
    dropped_at_once(alive).start([&](int) { ended = true; }, [&](std::exception_ptr) { ended = true; });
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(ended);
}

TEST(Task, a_completion_called_once_resumes_the_step_and_later_calls_count_for_nothing)
{
    int alive = 0;
    std::function<void(int)> parked;
    std::optional<int> value;
    outer_step(alive, parked).start([&](int got) { value = got; }, [](std::exception_ptr) {});
    // Both copies stand for the same completion, so using one uses up the other.
    auto copy = parked;
    parked(41);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(alive, 0);
    // The frames are already gone, so this call must not touch them; had it counted, the value
    // would have become 8.
    copy(7);
    parked = nullptr;
    copy = nullptr;
    EXPECT_EQ(value, 42);
}

TEST(Task, a_completion_from_another_thread_resumes_the_task_on_its_sequence)
{
    TurnedRuntime turned;
    auto on_sequence = std::make_shared<bool>(false);
    // The pointer is a parameter and not a capture: parameters are copied into the frame, while
    // captures stay in the lambda object.
    auto task = [](std::shared_ptr<bool> on_sequence) -> Task<int> {
        auto value = co_await completion_of<int>(
            [](std::function<void(int)> done) { std::thread([done] { done(5); }).join(); });
        *on_sequence = Sequence::current().has_value();
        co_return value;
    };
    EXPECT_EQ(run_to_end(turned.runtime, turned.clock, task(on_sequence)), 5);
    EXPECT_TRUE(*on_sequence);
}

TEST(Task, run_to_end_moves_the_clock_only_when_nothing_else_can_happen)
{
    TurnedRuntime turned;
    auto start = turned.clock.now();
    auto task = [](Runtime& runtime, Clock& clock) -> Task<int> {
        // Work of the blocking pool is in flight meanwhile: the clock must not move for it.
        auto pooled = co_await completion_of<int>([&runtime](std::function<void(int)> done) {
            runtime.run_blocking(
                [] {
                    // Passes real time only. The clock check below expects exactly the 5 s of the
                    // later timer, so any move of the clock during this sleep would show.
                    std::this_thread::sleep_for(20ms);
                    return 3;
                },
                *Sequence::current(), done);
        });
        co_return pooled + co_await after(clock, 5s, 4);
    };
    EXPECT_EQ(run_to_end(turned.runtime, turned.clock, task(turned.runtime, turned.clock)), 7);
    EXPECT_EQ(turned.clock.now() - start, 5s);
}

TEST(Task, errors_and_exceptions_end_a_task_as_its_kind_allows)
{
    TurnedRuntime turned;
    struct Case {
        char const* text;
        // Holds the number for a success, or the message for an error.
        std::variant<int, std::string> expected;
    };
    Case const cases[] = {
        { "abc", 6 },
        { "", std::string("empty") },
        { "throw", std::string("thrown: throw") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto ran = run_to_end(turned.runtime, turned.clock, doubled(c.text));
        std::optional<ErrorOr<int>> started;
        // Needs no handler for exceptions: in a task of this kind they arrive as an error in the
        // value. Nothing in it waits, so the result is there as soon as start returns.
        doubled(c.text).start([&](ErrorOr<int> value) { started = std::move(value); });
        ASSERT_TRUE(started);
        for (auto const& result : { ran, *started }) {
            if (auto const* number = std::get_if<int>(&c.expected))
                EXPECT_EQ(result, *number);
            else
                EXPECT_EQ(result.error().message, std::get<std::string>(c.expected));
        }
    }
    // A task of another kind hands its exception on.
    EXPECT_THROW(run_to_end(turned.runtime, turned.clock, throws_after(turned.clock, 1s)), std::runtime_error);
}

TEST(Task, with_deadline_gives_the_value_when_the_task_ends_first)
{
    TurnedRuntime turned;
    auto race = [](Clock& clock) -> Task<std::optional<int>> {
        co_return co_await with_deadline(clock, 10s, after(clock, 3s, 8));
    };
    EXPECT_EQ(run_to_end(turned.runtime, turned.clock, race(turned.clock)), 8);
    EXPECT_EQ(turned.clock.pending(), 0u) << "the deadline's timer is left behind";

    // An exception before the deadline, at 1 s of 10 s, comes through the race unchanged.
    EXPECT_THROW(
        run_to_end(turned.runtime, turned.clock, with_deadline(turned.clock, 10s, throws_after(turned.clock, 1s))),
        std::runtime_error);
}

TEST(Task, a_deadline_that_passes_first_ends_the_task_where_it_waits)
{
    TurnedRuntime turned;
    int alive = 0;
    std::function<void(int)> parked;
    // Nobody calls the parked completion, so only the deadline can end the wait, once the clock
    // has been moved by 2 s.
    auto raced = run_to_end(turned.runtime, turned.clock, with_deadline(turned.clock, 2s, outer_step(alive, parked)));
    EXPECT_EQ(raced, std::nullopt);
    EXPECT_EQ(alive, 0) << "the overtaken task's frames stayed";
    ASSERT_TRUE(parked);
    // Its completion comes too late and is ignored.
    parked(1);
    parked = nullptr;
    while (turned.runtime.turn()) { }
    EXPECT_EQ(alive, 0);
}

TEST(Task, a_task_whose_completion_the_runtime_drops_at_shutdown_leaves_no_frame)
{
    // Declared outside the block, because the frame is destroyed with the runtime and its probe
    // still lowers the count then.
    int alive = 0;
    {
        TurnedRuntime turned;
        auto sequence = turned.runtime.make_sequence();
        auto waiting = [](int& alive, Sequence sequence) -> Task<int> {
            FrameProbe probe(alive);
            // The completion waits in the runtime's queue, never run.
            co_return co_await completion_of<int>(
                [&sequence](std::function<void(int)> done) { sequence.post([done] { done(1); }); });
        };
        sequence.post([&] { waiting(alive, sequence).start([](int) {}, [](std::exception_ptr) {}); });
        // Exactly one turn: it starts the task, which queues its completion. A second turn would
        // run that completion and leave nothing for the shutdown to drop.
        EXPECT_TRUE(turned.runtime.turn());
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
}
