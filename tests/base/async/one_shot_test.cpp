/*
 * Checks an answer that a coroutine awaits and that copies of a giver can supply once. Asking
 * starts the coroutine, which passes a giver to the test's callback and then waits; a value or an
 * error ends up in the fields of Asking. The probe inside the coroutine counts live frames in
 * alive, which shows whether a wait has let go of its frame.
 */
#include "base/async/one_shot.h"

#include "support/frame_probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zephrin;

namespace {

using test_support::FrameProbe;

// Puts the question (`ask` gets the giver) and awaits its answer.
Task<std::string> asked(int& alive, std::function<void(OneShot<std::string>::Giver)> const& ask)
{
    FrameProbe probe(alive);
    OneShot<std::string> answer;
    // Runs before the wait, so a giver called inside ask has already answered when co_await
    // begins.
    ask(answer.giver());
    co_return co_await answer.given();
}

struct Asking {
    int alive = 0;
    std::optional<std::string> value;
    bool failed = false;

    // Both callbacks keep this, so the object must not move or go away while its coroutine waits.
    void start(std::function<void(OneShot<std::string>::Giver)> const& ask)
    {
        asked(alive, ask)
            .start([this](std::string got) { value = std::move(got); }, [this](std::exception_ptr) { failed = true; });
    }
};

} // namespace

TEST(OneShot, the_first_value_given_ends_the_wait_whether_it_came_before_or_after_it)
{
    Asking at_once;
    at_once.start([](auto give) {
        give("yes");
        give("no");
    });
    EXPECT_EQ(at_once.value, "yes");

    Asking later;
    std::vector<OneShot<std::string>::Giver> kept;
    later.start([&](auto give) {
        kept.push_back(give);
        kept.push_back(give);
    });
    EXPECT_FALSE(later.value);
    // Joined first, so the value is in place before kept[0] tries a second one, which must change
    // nothing.
    std::thread([&] { kept[1]("from a thread"); }).join();
    kept[0]("too late");
    EXPECT_EQ(later.value, "from a thread");
    EXPECT_EQ(later.alive, 0);
}

TEST(OneShot, a_wait_every_giver_left_without_giving_ends_the_step_where_it_waits)
{
    // The giver went before the wait began, or while it went on.
    Asking before;
    // The callback drops its giver on return, so none is left when the wait begins.
    before.start([](auto) {});
    std::optional<OneShot<std::string>::Giver> kept;
    Asking during;
    during.start([&](auto give) { kept.emplace(give); });
    EXPECT_FALSE(during.value);
    EXPECT_EQ(during.alive, 1);
    // Drops the last giver during the wait. The frame must go, yet neither callback may run.
    kept.reset();

    for (auto* run : { &before, &during }) {
        EXPECT_FALSE(run->value);
        EXPECT_FALSE(run->failed);
        EXPECT_EQ(run->alive, 0) << "a wait nobody can end kept its frame";
    }
}
