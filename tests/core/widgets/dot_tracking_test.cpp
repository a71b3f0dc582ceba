/*
 * Feeds pointer samples to the hit test of the dot widget and checks the hover, click and drag
 * results. Zones and bounds are first validated into a zone set; each sample is then judged
 * against that set and the tracking state left by earlier samples. Time is simulated, so the order
 * and number of samples decide when a hover ends. Resetting the state reports whatever leave
 * events are still due.
 */
#include "core/widgets/dot_tracking.h"

#include <gtest/gtest.h>
#include <limits>

using namespace zephrin;
using namespace zephrin::widgets;
using std::chrono::milliseconds;
using Change = DotSampleResult::Change;

namespace {

records::DotZone zone(std::string id, double x, double y, double w, double h, bool hover_only = false)
{
    return { std::move(id), x, y, w, h, hover_only };
}

struct Tracker {
    DotZoneSet set;
    DotTrackingState state;
    DotTrackingState::Clock::time_point now {};

    // Each call moves the clock on by 40 ms after the hit test, so consecutive samples are exactly
    // 40 ms apart and no test has to sleep.
    DotSampleResult sample(double x, double y, bool button = false, bool forced = false)
    {
        auto result = hit_test(set, state, { x, y }, button, forced, now);
        now += milliseconds(40);
        return result;
    }
};

} // namespace

TEST(DotZones, only_valid_zones_with_known_ids_are_kept_in_order)
{
    // "ask" ends at 200 + 81 = 281 and is dropped, while "dictation-status" ends at 280.5 and is
    // kept, so a right edge may pass 280 by a fraction. "cancel" has no width and "mystery" is not
    // a known id.
    DotZoneSet set = make_zone_set(
        {
            zone("ask", 200, 10, 81, 20),
            zone("cancel", 10, 0, 0, 5),
            zone("mystery", 0, 0, 10, 10),
            zone("dictation-status", 200, 10, 80.5, 20),
            zone("dictate", 0, 0, 10, 10, true),
        },
        std::nullopt, std::nullopt);
    ASSERT_EQ(set.zones.size(), 2u);
    EXPECT_EQ(set.zones[0].id, "dictation-status");
    EXPECT_EQ(set.zones[1].id, "dictate");
    EXPECT_TRUE(set.zones[1].hover_only);
}

TEST(DotZones, bounds_that_are_not_valid_fall_back_and_empty_surfaces_count_as_none)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        records::DotBounds bounds;
        LayoutRect expected;
    };
    // An empty size, a negative origin, a NaN or a right edge of 250 + 40 = 290 gives the default
    // bounds. The last case ends exactly at 280 and 46 and is still accepted.
    Case const cases[] = {
        { { 0, 0, 0, 10 }, DEFAULT_DOT_BOUNDS },
        { { 250, 0, 40, 10 }, DEFAULT_DOT_BOUNDS },
        { { nan, 0, 10, 10 }, DEFAULT_DOT_BOUNDS },
        { { -1, 0, 10, 10 }, DEFAULT_DOT_BOUNDS },
        { { 200, 10, 80, 36 }, { 200, 10, 80, 36 } },
    };
    for (auto const& [bounds, expected] : cases)
        EXPECT_EQ(make_zone_set({}, bounds, std::nullopt).bounds, expected) << bounds.x << " " << bounds.w;
    EXPECT_FALSE(make_zone_set({}, std::nullopt, std::vector<records::DotBounds> {}).surfaces);
    EXPECT_FALSE(make_zone_set({}, std::nullopt, std::vector<records::DotBounds> { { 0, 0, 0, 0 } }).surfaces);
}

TEST(DotZones, the_dot_area_is_a_pill_clipped_by_the_bounds)
{
    DotZoneSet set;
    EXPECT_TRUE(over_dot(set, { 140, 34 }));
    // Inside the rectangle but outside the rounded end (r = 4 around (118, 34)).
    EXPECT_FALSE(over_dot(set, { 114.5, 30.5 }));
    set.surfaces = std::vector<LayoutRect> { { 0, 0, 280, 46 } };
    // A surface that covers the point does not make it part of the dot.
    EXPECT_FALSE(over_dot(set, { 20, 20 }));
    EXPECT_TRUE(over_dot(set, { 140, 34 }));
}

TEST(DotTracking, hover_lingers_100_ms_after_the_pointer_leaves_and_a_return_in_time_sends_nothing)
{
    Tracker tracker;
    EXPECT_EQ(tracker.sample(140, 34).dot_hover, Change::BecameTrue);
    EXPECT_EQ(tracker.sample(10, 10).dot_hover, Change::None);
    EXPECT_EQ(tracker.sample(140, 34).dot_hover, Change::None);
    // Away for good: the fourth sample away (120 ms after the first) ends the hover.
    EXPECT_EQ(tracker.sample(10, 10).dot_hover, Change::None);
    EXPECT_EQ(tracker.sample(10, 10).dot_hover, Change::None);
    EXPECT_EQ(tracker.sample(10, 10).dot_hover, Change::None);
    EXPECT_EQ(tracker.sample(10, 10).dot_hover, Change::BecameFalse);
}

TEST(DotTracking, a_click_needs_press_and_release_on_the_same_clickable_zone)
{
    Tracker tracker;
    // "cancel" spans 114 to 134, "dictation-status" 134 to 140 and "ask" 140 to 166. "dictate" is
    // present so that a press on the status zone would yield a click if it were passed on to the
    // dot body.
    tracker.set = make_zone_set({ zone("cancel", 114, 30, 20, 8), zone("ask", 140, 30, 26, 8),
                                    zone("dictation-status", 134, 30, 6, 8), zone("dictate", 0, 0, 1, 1) },
        std::nullopt, std::nullopt);
    tracker.sample(122, 34);
    tracker.sample(122, 34, true);
    EXPECT_FALSE(tracker.sample(150, 34).click);

    tracker.sample(137, 34, true);
    EXPECT_FALSE(tracker.sample(137, 34).click);

    tracker.sample(150, 34, true);
    EXPECT_EQ(tracker.sample(150, 34).click, "ask");
}

TEST(DotTracking, a_click_on_the_dot_body_dictates_only_when_that_zone_exists)
{
    Tracker without;
    without.sample(140, 34, true);
    EXPECT_FALSE(without.sample(140, 34).click);

    Tracker with;
    // The zone lies far from the pressed point: its presence alone lets the dot body dictate,
    // wherever its rectangle is.
    with.set = make_zone_set({ zone("dictate", 0, 0, 5, 5) }, std::nullopt, std::nullopt);
    with.sample(140, 34, true);
    EXPECT_EQ(with.sample(140, 34).click, "dictate");
}

TEST(DotTracking, hover_only_zones_appear_once_the_dot_is_hovered)
{
    Tracker tracker;
    tracker.set = make_zone_set({ zone("intake-ask", 114, 30, 52, 8, true) }, std::nullopt, std::nullopt);
    // The first sample is judged with the hover state from before it, so the zone is not yet
    // there; the second one finds the dot already hovered.
    auto first = tracker.sample(140, 34);
    EXPECT_FALSE(first.zone_hover);
    auto second = tracker.sample(140, 34);
    ASSERT_TRUE(second.zone_hover);
    EXPECT_EQ(*second.zone_hover, "intake-ask");
}

TEST(DotTracking, a_press_from_outside_dragged_onto_the_widget_keeps_it_clickable)
{
    Tracker tracker;
    tracker.sample(-50, 10, true);
    EXPECT_TRUE(tracker.sample(20, 10, true).drag_in);
    EXPECT_FALSE(tracker.sample(20, 10, false).drag_in);
}

TEST(DotTracking, leaving_dot_tracking_reports_the_leave_events_owed)
{
    Tracker tracker;
    tracker.set = make_zone_set({ zone("ask", 114, 30, 52, 8) }, std::nullopt, std::nullopt);
    tracker.sample(140, 34);
    auto reset = reset_tracking(tracker.state, false);
    EXPECT_EQ(reset.dot_hover, Change::BecameFalse);
    // The outer optional says whether the zone changed and the inner one which zone is hovered
    // now. A change to no zone is therefore a set outer value holding an empty one, and the
    // repeated reset leaves even the outer one empty.
    ASSERT_TRUE(reset.zone_hover);
    EXPECT_FALSE(*reset.zone_hover);
    auto again = reset_tracking(tracker.state, false);
    EXPECT_EQ(again.dot_hover, Change::None);
    EXPECT_FALSE(again.zone_hover);
}
