#include "base/http/http_stream_window.h"

#include <gtest/gtest.h>
#include <optional>

using zephrin::http::detail::StreamWindow;

namespace {

constexpr uint64_t WINDOW_LIMIT = 100;

// Whether the transfer can still go on: it was not paused, or a wake-up is owed to it
// and finds it ready.
struct WindowRun {
    bool paused = false;
    bool woken = false;
    bool resumed = false;
};

} // namespace

// The consumer handles pieces on its own thread while the transfer decides whether to
// pause; every point at which its release can fall must leave the transfer running or
// woken.
TEST(StreamWindow, a_consumer_that_catches_up_while_the_transfer_pauses_never_leaves_it_paused)
{
    struct Case {
        char const* name;
        uint64_t handed;
        // Released between the transfer's first look at the backlog and its pause.
        uint64_t released_inside;
        // Released once the pause is published.
        uint64_t released_after;
        bool expect_paused;
    };
    Case const cases[] = {
        { "the backlog within the window", WINDOW_LIMIT, 0, 0, false },
        { "caught up inside the decision", WINDOW_LIMIT + 50, WINDOW_LIMIT + 50, 0, false },
        { "caught up to the window inside the decision", WINDOW_LIMIT + 50, 50, 0, false },
        { "still behind inside the decision, caught up after it", WINDOW_LIMIT + 50, 10, 140, true },
        { "caught up only after the pause", WINDOW_LIMIT + 50, 0, WINDOW_LIMIT + 50, true },
    };
    for (auto const& c : cases) {
        WindowRun run;
        std::optional<StreamWindow> window;
        window.emplace(WINDOW_LIMIT, [&] {
            if (c.released_inside)
                run.woken |= window->release(c.released_inside);
        });
        window->handed_over(c.handed);
        run.paused = window->should_pause();
        EXPECT_EQ(run.paused, c.expect_paused) << c.name;
        if (c.released_after)
            run.woken |= window->release(c.released_after);
        if (run.woken)
            run.resumed = window->resume_now();
        EXPECT_TRUE(!run.paused || run.resumed) << c.name << ": paused with no wake-up owed to it";
        EXPECT_FALSE(window->paused()) << c.name;
    }
}

TEST(StreamWindow, a_release_that_leaves_the_backlog_too_large_wakes_nothing)
{
    StreamWindow window(WINDOW_LIMIT);
    window.handed_over(3 * WINDOW_LIMIT);
    ASSERT_TRUE(window.should_pause());
    EXPECT_FALSE(window.release(WINDOW_LIMIT));
    EXPECT_TRUE(window.paused());
    EXPECT_TRUE(window.release(WINDOW_LIMIT));
    EXPECT_TRUE(window.resume_now());
}

TEST(StreamWindow, an_early_wake_up_leaves_the_pause_for_the_release_that_ends_it)
{
    StreamWindow window(WINDOW_LIMIT);
    window.handed_over(2 * WINDOW_LIMIT);
    window.mark_paused();
    EXPECT_FALSE(window.resume_now());
    EXPECT_TRUE(window.paused());
    EXPECT_TRUE(window.release(WINDOW_LIMIT));
    EXPECT_TRUE(window.resume_now());
}
