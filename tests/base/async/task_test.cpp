/*
 * Drives coroutine tasks through waits, errors, sequence hops, deadlines, stops and races, and
 * checks both the result and that no frame is left behind. The helper steps wait on completion_of,
 * which hands their begin a `done` callback; a case then calls that callback, keeps it or drops
 * it, while a FrameProbe in the frame counts the steps still alive. Tasks run either through
 * start(), which goes as far as the first wait inside the call, or through run_to_end, which turns
 * a caller-driven runtime and moves a manual clock.
 */
#include "base/async/task.h"
#include "support/frame_probe.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

using namespace zephrin;
using namespace std::chrono_literals;

namespace {

using test_support::FrameProbe;

// Awaits a completion that `parked` holds, with a probe in the frame.
Task<int> parked_step(int& alive, std::function<void(int)>& parked)
{
    // Being a local of the coroutine, the probe goes both when the step ends and when its frame is
    // destroyed in the middle of the wait, so `alive` covers the two ways out.
    FrameProbe probe(alive);
    // `done` is moved, not copied, into `parked`: clearing `parked` then drops the last
    // completion, which the drop cases rely on.
    co_return co_await completion_of<int>([&parked](std::function<void(int)> done) { parked = std::move(done); });
}

// Awaits the parked step, with a probe of its own.
Task<int> outer_step(int& alive, std::function<void(int)>& parked)
{
    FrameProbe probe(alive);
    // The outer frame waits on the inner one, so a parked completion keeps both: `alive` is 2
    // until it is called or dropped.
    int value = co_await parked_step(alive, parked);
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
    // The handle lives in the frame, so it lasts for the whole wait and goes with the frame when a
    // deadline or a stop ends the task early.
    std::unique_ptr<Timer> timer;
    auto sequence = co_await this_sequence();
    co_await completion_of<bool>([&](std::function<void(bool)> done) {
        // `done` is captured by value because the begin returns, and its parameter ends, long
        // before the timer fires. `timer` can be written by reference since the frame stays put
        // while it waits.
        timer = clock.start_timer(
            delay, [done] { done(true); }, sequence);
    });
    co_return value;
}

// Task<int> has no place for an error value, so the exception goes to whoever awaits the task, as
// the EXPECT_THROW cases below show.
Task<int> throws_after(Clock& clock, Clock::Duration delay)
{
    co_await after(clock, delay, 0);
    throw std::runtime_error("broke");
}

// Ends in one of three ways by its text: an error for "", an exception for "throw", else the
// length. It has no wait of its own, so a caller started outside a runtime gets its result before
// start() returns.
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
    // A throw inside parse arrives here as an error, since its result is an ErrorOr; CO_TRY hands
    // it on and the doubling is skipped. For "abc" the length 3 gives 6.
    auto length = CO_TRY(co_await parse(std::move(text)));
    co_return length * 2;
}

// CO_TRY in expressions, after a wait when `wait`: an error ends the step where it
// stands, so `after` counts the steps that went past their checks.
Task<ErrorOr<std::string>> summed(Clock& clock, bool wait, int& alive, int& after, std::string text)
{
    FrameProbe probe(alive);
    // With `wait` the remainder runs after a suspension, resumed by the clock; without it the
    // whole step runs inside the call that starts it. CO_TRY has to leave the step in both
    // situations.
    if (wait)
        co_await delay(clock, 1s);
    // "ab" gives 2 and "ab!" gives 3, so the total is 5. C++ leaves the order of the two operands
    // open, but for "" only parse("") can fail ("!" has length 1), so the error is "empty" in
    // either order.
    auto total = CO_TRY(co_await parse(text)) + CO_TRY(co_await parse(text + "!"));
    ++after;
    co_return std::to_string(total);
}

Task<ErrorOr<std::string>> labelled(Clock& clock, bool wait, int& alive, int& after, std::string text)
{
    FrameProbe probe(alive);
    // An error from summed ends this step too, before its own count: `after` is 2 when both steps
    // passed their checks and 0 when neither did.
    auto total = CO_TRY(co_await summed(clock, wait, alive, after, std::move(text)));
    ++after;
    co_return "total " + total;
}

// The `else` belongs to the caller's `if`, not to one inside the macro.
Task<ErrorOr<int>> branch_taken(bool check, ErrorOr<void> checked)
{
    int branch = 0;
    // Keep this without braces. They would hide a macro that expands to more than one statement,
    // which is what the function is there to catch.
    if (check)
        CO_TRY(std::move(checked));
    else
        branch = 1;
    co_await this_sequence();
    co_return branch;
}

// A caller-driven runtime and its clock, as the tests of tasks use them.
// A step of Task<void> on `other`, after a wait; it throws when asked to.
Task<void> wait_on_other(Clock& clock, Sequence other, bool throws, bool& ran_there)
{
    co_await delay(clock, 1s);
    // Read after the delay, so it also shows that the wait resumed on `other`, not only that the
    // step began there.
    ran_there = other.is_current();
    if (throws)
        throw std::runtime_error("failed on the other sequence");
}

Task<int> hop_and_back(Clock& clock, Sequence other, bool throws, bool& ran_there, bool& back_home)
{
    // Taken before the hop, as the sequence to compare with once run_on is over.
    auto home = co_await this_sequence();
    // If the awaited task throws, the exception leaves from this line and `back_home` keeps the
    // value the caller gave it.
    co_await run_on(other, wait_on_other(clock, other, throws, ran_there));
    back_home = home && home->is_current();
    co_return 1;
}

// Driver::Caller leaves the sequences' tasks to whoever calls turn(), so a test can look at its
// plain locals between turns without a lock. Work for the pools still runs on pool threads, at
// most one in each here.
struct TaskRuntime {
    Runtime runtime { RuntimeOptions { .blocking_threads = 1, .network_threads = 1, .driver = Driver::Caller } };
    ManualClock clock;
};

} // namespace

TEST(Task, a_completion_dropped_uncalled_destroys_every_frame_it_would_have_resumed)
{
    int alive = 0;
    std::function<void(int)> parked;
    bool ended = false;
    // No runtime is involved: start() runs both steps up to the parked wait and returns, which is
    // why `parked` can be looked at right after it.
    outer_step(alive, parked).start([&](int) { ended = true; }, [&](std::exception_ptr) { ended = true; });
    ASSERT_EQ(alive, 2) << "both steps wait";
    ASSERT_TRUE(parked);

    // Destroys the only completion. The inner frame goes, and with it the outer one that awaited
    // it, without a call to either callback.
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
    // Both copies stand for the same single wait, so only the first call through either of them
    // may count.
    auto copy = parked;
    // Resumes the steps inside this call: 41 goes through parked_step, outer_step adds 1, and the
    // callback has 42 before the next line.
    parked(41);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(alive, 0);
    // By now the frames are gone, so the call must not touch them. Had it counted, the value would
    // be 8.
    copy(7);
    parked = nullptr;
    copy = nullptr;
    EXPECT_EQ(value, 42);
}

TEST(Task, a_completion_from_another_thread_resumes_the_task_on_its_sequence)
{
    TaskRuntime turned;
    auto on_sequence = std::make_shared<bool>(false);
    // The flag comes in as a parameter, which is copied into the coroutine's frame. A capture
    // would stay in the lambda object, which the frame does not keep alive.
    auto task = [](std::shared_ptr<bool> on_sequence) -> Task<int> {
        // The join makes `done` run on the other thread before the begin has returned, so the wait
        // has to cope with a completion that comes ahead of the end of its own begin.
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
    TaskRuntime turned;
    auto start = turned.clock.now();
    auto task = [](Runtime& runtime, Clock& clock) -> Task<int> {
        // Work of the blocking pool is in flight meanwhile: the clock must not move for it.
        auto pooled = co_await completion_of<int>([&runtime](std::function<void(int)> done) {
            // The completion goes to the sequence the begin runs on. The dereference needs one to
            // be current, so this task has to be started on a sequence, as run_to_end does.
            runtime.run_blocking(
                [] {
                    std::this_thread::sleep_for(20ms);
                    return 3;
                },
                *Sequence::current(), done);
        });
        co_return pooled + co_await after(clock, 5s, 4);
    };
    EXPECT_EQ(run_to_end(turned.runtime, turned.clock, task(turned.runtime, turned.clock)), 7);
    // Exactly the 5 s of the one timer: the 20 ms slept on the pool thread are real time and leave
    // no trace on the manual clock.
    EXPECT_EQ(turned.clock.now() - start, 5s);
}

TEST(Task, errors_and_exceptions_end_a_task_as_its_kind_allows)
{
    TaskRuntime turned;
    struct Case {
        char const* text;
        std::variant<int, std::string> expected;
    };
    // The number is twice the length, so "abc" gives 6; the strings are the messages of the errors
    // expected in place of a value.
    Case const cases[] = {
        { "abc", 6 },
        { "", std::string("empty") },
        { "throw", std::string("thrown: throw") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto ran = run_to_end(turned.runtime, turned.clock, doubled(c.text));
        std::optional<ErrorOr<int>> started;
        // One callback is enough for a task of ErrorOr, since its exceptions come as errors.
        // Nothing in doubled waits, so `started` is filled when start() returns.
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

TEST(Task, co_try_ends_the_step_where_it_stands_and_lets_its_frames_go)
{
    TaskRuntime turned;
    struct Case {
        char const* text;
        bool wait;
        // Index 0 holds the expected text, index 1 the expected error message. Both are strings,
        // so the cases must name the index; the type alone could not tell them apart.
        std::variant<std::string, std::string> expected;
    };
    Case const cases[] = {
        { "ab", false, std::variant<std::string, std::string>(std::in_place_index<0>, "total 5") },
        { "ab", true, std::variant<std::string, std::string>(std::in_place_index<0>, "total 5") },
        { "", false, std::variant<std::string, std::string>(std::in_place_index<1>, "empty") },
        { "", true, std::variant<std::string, std::string>(std::in_place_index<1>, "empty") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" wait " << c.wait);
        int alive = 0;
        int after = 0;
        auto ran = run_to_end(turned.runtime, turned.clock, labelled(turned.clock, c.wait, alive, after, c.text));
        EXPECT_EQ(alive, 0);
        if (c.expected.index() == 0) {
            EXPECT_EQ(ran, std::get<0>(c.expected));
            EXPECT_EQ(after, 2);
        } else {
            EXPECT_EQ(ran.error().message, std::get<1>(c.expected));
            EXPECT_EQ(after, 0);
        }
        // Outside run_to_end nothing moves the clock, so a step with a delay would stay suspended
        // and `started` would remain empty.
        if (c.wait)
            continue;
        // Started outside every runtime: the outer step ends, and goes, before `done`.
        after = 0;
        std::optional<ErrorOr<std::string>> started;
        labelled(turned.clock, false, alive, after, c.text).start([&](ErrorOr<std::string> value) {
            EXPECT_EQ(alive, 0);
            started = std::move(value);
        });
        ASSERT_TRUE(started);
        EXPECT_EQ(started->has_value(), c.expected.index() == 0);
    }
}

TEST(Task, co_try_of_a_void_result_is_one_statement_under_an_if_without_braces)
{
    TaskRuntime turned;
    auto run = [&](bool check, ErrorOr<void> checked) {
        return run_to_end(turned.runtime, turned.clock, branch_taken(check, std::move(checked)));
    };
    // An empty ErrorOr<void> is a success: CO_TRY goes on and the branch stays 0. With `check`
    // false the `else` runs and gives 1.
    EXPECT_EQ(run(true, {}), 0);
    EXPECT_EQ(run(false, {}), 1);
    EXPECT_EQ(run(true, make_error("refused")).error().message, "refused");
}

TEST(Task, run_on_runs_a_task_on_its_sequence_and_goes_on_where_it_was_awaited)
{
    TaskRuntime turned;
    auto other = turned.runtime.make_sequence();
    bool ran_there = false;
    bool back_home = false;
    EXPECT_EQ(
        run_to_end(turned.runtime, turned.clock, hop_and_back(turned.clock, other, false, ran_there, back_home)), 1);
    EXPECT_TRUE(ran_there);
    EXPECT_TRUE(back_home);
    // The first run left it true; without the reset the last check could not show that the
    // exception skipped the line after run_on.
    back_home = false;
    EXPECT_THROW(
        run_to_end(turned.runtime, turned.clock, hop_and_back(turned.clock, other, true, ran_there, back_home)),
        std::runtime_error);
    EXPECT_FALSE(back_home);
}

TEST(Task, with_deadline_gives_the_value_when_the_task_ends_first)
{
    TaskRuntime turned;
    auto race = [](Clock& clock) -> Task<std::optional<int>> {
        // The task's timer falls due at 3 s and the deadline's at 10 s, so the value 8 wins. The
        // deadline's timer then has to be withdrawn, not left to fire later.
        co_return co_await with_deadline(clock, 10s, after(clock, 3s, 8));
    };
    EXPECT_EQ(run_to_end(turned.runtime, turned.clock, race(turned.clock)), 8);
    EXPECT_EQ(turned.clock.pending(), 0u) << "the deadline's timer is left behind";

    // The failure at 1 s beats the limit, and it comes out as the exception itself; an empty
    // optional would hide it as a passed deadline.
    EXPECT_THROW(
        run_to_end(turned.runtime, turned.clock, with_deadline(turned.clock, 10s, throws_after(turned.clock, 1s))),
        std::runtime_error);
}

TEST(Task, a_deadline_that_passes_first_ends_the_task_where_it_waits)
{
    TaskRuntime turned;
    int alive = 0;
    std::function<void(int)> parked;
    // Nobody calls `parked`, so the deadline is the only thing left that can happen, and
    // run_to_end moves the clock to it.
    auto raced = run_to_end(turned.runtime, turned.clock, with_deadline(turned.clock, 2s, outer_step(alive, parked)));
    EXPECT_EQ(raced, std::nullopt);
    EXPECT_EQ(alive, 0) << "the overtaken task's frames stayed";
    // The completion is still held here while the frames are already gone: the deadline destroyed
    // them without waiting for it to be dropped.
    ASSERT_TRUE(parked);
    // Its completion comes too late and is ignored.
    parked(1);
    parked = nullptr;
    // Runs whatever the late call may have queued, so that the count below is taken after any
    // effect it could have.
    while (turned.runtime.turn()) { }
    EXPECT_EQ(alive, 0);
}

// The tool run's race with the turn's stop: the value when the task ends first, nothing
// when the stop comes first (or had come), the task then ended where it waits.
TEST(Task, until_stopped_gives_the_value_or_nothing_when_the_stop_comes_first)
{
    TaskRuntime turned;
    std::stop_source unused;
    EXPECT_EQ(
        run_to_end(turned.runtime, turned.clock, until_stopped(after(turned.clock, 3s, 8), unused.get_token())), 8);

    std::stop_source before;
    // Requested before the race begins: the result is empty although the task, left alone, would
    // give 8.
    before.request_stop();
    EXPECT_EQ(run_to_end(turned.runtime, turned.clock, until_stopped(after(turned.clock, 3s, 8), before.get_token())),
        std::nullopt);

    int alive = 0;
    std::function<void(int)> parked;
    std::stop_source during;
    // Requests the stop at 2 s on the manual clock, when outer_step is already parked.
    auto stopping = [](Clock& clock, std::stop_source& stop) -> Task<bool> {
        co_await delay(clock, 2s);
        stop.request_stop();
        co_return true;
    };
    // This coroutine lambda may use captures because `raced` and all it refers to outlive the
    // run_to_end call that finishes it.
    auto raced = [&]() -> Task<std::optional<int>> {
        // The stop comes from a task of its own while the raced one waits.
        stopping(turned.clock, during).start([](bool) {}, [](std::exception_ptr) {});
        co_return co_await until_stopped(outer_step(alive, parked), during.get_token());
    };
    EXPECT_EQ(run_to_end(turned.runtime, turned.clock, raced()), std::nullopt);
    EXPECT_EQ(alive, 0) << "the stopped task's frames stayed";
    ASSERT_TRUE(parked);
    // Its completion comes too late and is ignored.
    parked(1);
    parked = nullptr;
    while (turned.runtime.turn()) { }
    EXPECT_EQ(alive, 0);

    // `unused` was never asked to stop, so the exception at 1 s ends the race and is passed on to
    // the caller.
    EXPECT_THROW(
        run_to_end(turned.runtime, turned.clock, until_stopped(throws_after(turned.clock, 1s), unused.get_token())),
        std::runtime_error);
}

TEST(Task, a_task_whose_completion_the_runtime_drops_at_shutdown_leaves_no_frame)
{
    int alive = 0;
    {
        // The inner scope ends the runtime while `alive` lives on, so the count can be read after
        // the runtime's queue has gone.
        TaskRuntime turned;
        auto sequence = turned.runtime.make_sequence();
        auto waiting = [](int& alive, Sequence sequence) -> Task<int> {
            FrameProbe probe(alive);
            // The completion waits in the runtime's queue, never run.
            co_return co_await completion_of<int>(
                [&sequence](std::function<void(int)> done) { sequence.post([done] { done(1); }); });
        };
        sequence.post([&] { waiting(alive, sequence).start([](int) {}, [](std::exception_ptr) {}); });
        // A single turn on purpose: it runs the start, whose begin queues the completion, and
        // `alive` at 1 shows that this has not run yet. Turning until nothing is left would run it
        // and end the step normally.
        EXPECT_TRUE(turned.runtime.turn());
        EXPECT_EQ(alive, 1);
    }
    // Destroying the runtime drops the queued task, with it the last `done`, and so the frame that
    // waited for it.
    EXPECT_EQ(alive, 0);
}

namespace {

// A completion-style operation that gives `value` after `delay` on the clock; the timer
// is the caller's.
auto completes_after(Clock& clock, std::unique_ptr<Timer>& timer, Clock::Duration delay, int value)
{
    // `clock` and `timer` are held by reference, so both must outlive the operation. The timer's
    // owner can also withdraw it by resetting the pointer.
    return [&clock, &timer, delay, value](
               std::function<void(int)> done) { timer = clock.start_timer(delay, [done, value] { done(value); }); };
}

// An operation that never completes: its completion is kept, never called.
auto never_completes(std::vector<std::function<void(int)>>& kept)
{
    // Keeping the completion matters: a dropped one would destroy the waiting frame, and then no
    // stop or limit would have a wait to end.
    return [&kept](std::function<void(int)> done) { kept.push_back(std::move(done)); };
}

} // namespace

TEST(Task, a_stop_ends_the_waits_raced_with_it_at_once_where_it_is_called)
{
    TaskRuntime turned;
    StopSource stop;
    std::vector<std::function<void(int)>> kept;
    // The optionals start out empty, which is also what a stopped wait gives, so `ended` is the
    // field that proves the task went past its waits.
    struct Seen {
        std::optional<int> waiting;
        std::optional<int> begun_after;
        std::optional<int> completed_at_once;
        std::thread::id resumed_on;
        bool ended = false;
    } seen;
    auto task = [](StopSource& stop, std::vector<std::function<void(int)>>& kept, Seen& seen) -> Task<int> {
        seen.waiting = co_await completion_of<int>(never_completes(kept), stop);
        seen.resumed_on = std::this_thread::get_id();
        // From the stop on, a wait ends as soon as its operation has begun, unless the
        // operation completed at once.
        seen.begun_after = co_await completion_of<int>(never_completes(kept), stop);
        // An operation that completes inside its begin wins even after the stop, hence 7 and not
        // an empty result.
        seen.completed_at_once = co_await completion_of<int>([](std::function<void(int)> done) { done(7); }, stop);
        seen.ended = true;
        co_return 0;
    };
    turned.runtime.make_sequence().post([&] { task(stop, kept, seen).start([](int) {}, [](std::exception_ptr) {}); });
    while (turned.runtime.turn()) { }
    // Only the first wait has begun; the second would add another entry.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(seen.ended);

    // No turn of the runtime follows: the stop alone carries the task to its end, on the
    // thread that stops.
    std::thread::id stopper;
    // Stopping from a thread of its own lets the thread ids tell who resumed the task. After the
    // join its writes to `seen` can be read without a lock.
    std::thread([&] {
        stopper = std::this_thread::get_id();
        stop.stop();
    }).join();
    EXPECT_TRUE(seen.ended);
    EXPECT_EQ(seen.resumed_on, stopper);
    EXPECT_EQ(seen.waiting, std::nullopt);
    EXPECT_EQ(seen.begun_after, std::nullopt);
    EXPECT_EQ(seen.completed_at_once, 7);
    EXPECT_TRUE(stop.stopped());

    // The completions that come after the stop count for nothing.
    for (auto& done : kept)
        done(1);
    // Gives a late completion the chance to show itself: one that still counted would turn
    // `waiting` into 1.
    while (turned.runtime.turn()) { }
    EXPECT_EQ(seen.waiting, std::nullopt);
}

TEST(Task, a_wait_raced_with_a_stop_still_ends_its_task_when_its_completion_is_dropped)
{
    int alive = 0;
    StopSource stop;
    std::function<void(int)> parked;
    auto step = [](int& alive, StopSource& stop, std::function<void(int)>& parked) -> Task<int> {
        FrameProbe probe(alive);
        auto value
            = co_await completion_of<int>([&parked](std::function<void(int)> done) { parked = std::move(done); }, stop);
        co_return value.value_or(0);
    };
    bool ended = false;
    step(alive, stop, parked).start([&](int) { ended = true; }, [&](std::exception_ptr) { ended = true; });
    ASSERT_EQ(alive, 1);
    parked = nullptr;
    EXPECT_EQ(alive, 0) << "the stop kept the frame of a wait nothing else could end";
    EXPECT_FALSE(ended);
    // The wait ended with its frame, so the stop has nothing left to resume and neither callback
    // may run.
    stop.stop();
    EXPECT_FALSE(ended);
}

TEST(Task, with_deadline_over_a_completion_gives_its_value_or_nothing_at_the_limit_or_the_stop)
{
    struct Case {
        char const* name;
        std::optional<Clock::Duration> completes_after; // never when empty
        bool stopped_before = false;
        std::optional<int> expected;
        // How far the manual clock moves: to the completion or the limit, whichever is first (12 s
        // against 10 s gives 10 s), and not at all when the stop had come before.
        Clock::Duration elapsed;
    };
    Case const cases[] = {
        { "completes within the limit", 3s, false, 8, 3s },
        { "completes after the limit", 12s, false, std::nullopt, 10s },
        { "never completes", std::nullopt, false, std::nullopt, 10s },
        { "completes at once after the stop", 0s, true, 8, 0s },
        { "would complete within the limit, but the stop has come", 3s, true, std::nullopt, 0s },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRuntime turned;
        StopSource stop;
        if (c.stopped_before)
            stop.stop();
        std::unique_ptr<Timer> timer;
        std::vector<std::function<void(int)>> kept;
        auto start = turned.clock.now();
        // Not a coroutine itself: it only chooses which task to return, and the locals it refers
        // to last until the end of the loop body, after run_to_end.
        auto limited = [&]() -> Task<std::optional<int>> {
            if (!c.completes_after)
                return with_deadline<int>(turned.clock, 10s, never_completes(kept), &stop);
            // Completes inside the begin instead of through a timer of 0 s, which would fire only
            // later and lose to the stop that has already come.
            if (*c.completes_after == 0s)
                return with_deadline<int>(
                    turned.clock, 10s, [](std::function<void(int)> done) { done(8); }, &stop);
            return with_deadline<int>(
                turned.clock, 10s, completes_after(turned.clock, timer, *c.completes_after, 8), &stop);
        };
        EXPECT_EQ(run_to_end(turned.runtime, turned.clock, limited()), c.expected);
        EXPECT_EQ(turned.clock.now() - start, c.elapsed);
        // The operation's own timer is still pending when the limit or the stop came first, as
        // with 12 s against 10 s. Dropping it leaves only a forgotten deadline timer for the count
        // below to find.
        timer.reset();
        EXPECT_EQ(turned.clock.pending(), 0u) << "the deadline's timer is left behind";
    }
}

TEST(Task, a_delay_lasts_its_duration_unless_the_stop_comes)
{
    TaskRuntime turned;
    StopSource stop;
    auto start = turned.clock.now();
    EXPECT_TRUE(run_to_end(turned.runtime, turned.clock, delay(turned.clock, 1500ms, &stop)));
    EXPECT_TRUE(run_to_end(turned.runtime, turned.clock, delay(turned.clock, 500ms)));
    // The two full delays add up: 1500 ms and 500 ms make 2 s. The stopped delay of 1 h below adds
    // nothing to that.
    EXPECT_EQ(turned.clock.now() - start, 2s);
    stop.stop();
    EXPECT_FALSE(run_to_end(turned.runtime, turned.clock, delay(turned.clock, 1h, &stop)));
    EXPECT_EQ(turned.clock.now() - start, 2s);
}

TEST(Task, first_of_gives_the_side_that_completes_first_and_prefers_neither_when_both_are_ready)
{
    struct Case {
        char const* name;
        Clock::Duration first;
        Clock::Duration second;
        std::optional<bool> pick_first;
        // Index of the winning side in the variant. Both alternatives are int, so the index, not
        // the type, says who won.
        size_t expected;
    };
    Case const cases[] = {
        { "the first completes first", 1s, 2s, std::nullopt, 0 },
        { "the second completes first", 2s, 1s, std::nullopt, 1 },
        // Both fall due in one move of the clock, so both have completed by the time the
        // step goes on: the pick chooses, whichever completed first.
        { "both at once, picked first", 1s, 1s, true, 0 },
        { "both at once, picked second", 1s, 1s, false, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRuntime turned;
        std::unique_ptr<Timer> first_timer;
        std::unique_ptr<Timer> second_timer;
        std::function<bool()> pick;
        // Left empty when the case names no pick: only one side is ready then, and there is
        // nothing to choose.
        if (c.pick_first)
            pick = [value = *c.pick_first] { return value; };
        auto raced = run_to_end(turned.runtime, turned.clock,
            first_of<int, int>(completes_after(turned.clock, first_timer, c.first, 10),
                completes_after(turned.clock, second_timer, c.second, 20), pick));
        ASSERT_TRUE(raced);
        // Checked before the value is read, because std::get with the wrong index throws. Side 0
        // gives 10 and side 1 gives 20.
        ASSERT_EQ(raced->index(), c.expected);
        EXPECT_EQ(c.expected == 0 ? std::get<0>(*raced) : std::get<1>(*raced), c.expected == 0 ? 10 : 20);
    }

    // Without a pick, a fair coin: over many races both sides are taken.
    TaskRuntime turned;
    bool taken[2] = { false, false };
    // With a fair choice, the chance that 64 rounds all fall on one side is 2 in 2^64, so a
    // failure here points at the choice and not at bad luck.
    for (int round = 0; round < 64; ++round) {
        std::unique_ptr<Timer> first_timer;
        std::unique_ptr<Timer> second_timer;
        auto raced = run_to_end(turned.runtime, turned.clock,
            first_of<int, int>(completes_after(turned.clock, first_timer, 1s, 10),
                completes_after(turned.clock, second_timer, 1s, 20)));
        taken[raced->index()] = true;
    }
    EXPECT_TRUE(taken[0] && taken[1]);
}

TEST(Task, first_of_raced_with_a_stop_gives_nothing_when_the_stop_comes_before_either_side)
{
    TaskRuntime turned;
    StopSource stop;
    std::vector<std::function<void(int)>> kept;
    std::unique_ptr<Timer> timer;
    // Two layers: the outer optional is empty until the race has ended, the inner one is empty
    // when the stop ended it.
    std::optional<std::optional<std::variant<int, int>>> raced;
    turned.runtime.make_sequence().post([&] {
        first_of<int, int>(never_completes(kept), completes_after(turned.clock, timer, 1h, 20), {}, &stop)
            .start([&](std::optional<std::variant<int, int>> value) { raced = value; }, [](std::exception_ptr) {});
    });
    // Turning does not move the manual clock, so the timer of 1 h cannot fire and the race is
    // still open afterwards.
    while (turned.runtime.turn()) { }
    EXPECT_FALSE(raced);
    // The race ends inside this call; no turn follows before the result is read.
    stop.stop();
    ASSERT_TRUE(raced);
    EXPECT_EQ(*raced, std::nullopt);

    // Stopped already, a side that completes at once still counts.
    auto at_once = run_to_end(turned.runtime, turned.clock,
        first_of<int, int>(
            never_completes(kept), [](std::function<void(int)> done) { done(5); }, {}, &stop));
    ASSERT_TRUE(at_once);
    // The side that completed in its begin is the second one, so the result is index 1 even though
    // `stop` was stopped earlier.
    EXPECT_EQ(at_once->index(), 1u);
}
