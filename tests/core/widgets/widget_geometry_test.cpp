/*
 * Checks the frames computed for the widget windows and their conversion to whole pixels. Frames
 * are in physical pixels, with sizes multiplied by the monitor's scale, and may hold fractions or
 * negative sizes until the conversion functions round and clamp them.
 */
#include "core/widgets/widget_geometry.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace zephrin;
using namespace zephrin::widgets;

TEST(WidgetGeometry, the_bar_is_centred_on_the_whole_monitor_with_its_height_rounded_half_away_from_zero)
{
    // The height is 37 * 1.5 = 55.5, rounded to 56, which gives y = (1080 - 56) / 2 = 512.
    // Positions are not rounded, as the 493.5 below shows.
    EXPECT_EQ(bar_frame({ 0, 0, 1920, 1080 }, BAR_WIDTH, 1.5), (shell::ScreenRect { 480, 512, 960, 56 }));
    EXPECT_EQ(bar_frame({ 1920, 0, 1280, 1024 }, COMPACT_WIDTH, 1), (shell::ScreenRect { 2430, 493.5, 260, 37 }));
}

TEST(WidgetGeometry, the_dot_sits_centred_above_the_work_area_bottom_inside_its_window)
{
    DotLayout layout = dot_layout({ 0, 0, 1920, 1040 }, 1.25);
    EXPECT_EQ(layout.dot, (shell::ScreenRect { 907.5, 995, 105, 30 }));
    // The window shares the dot's bottom edge at 1025. Its left edge is 907.5 - 123, half the
    // width difference of 245 rounded up.
    EXPECT_EQ(layout.window, (shell::ScreenRect { 784.5, 967, 350, 58 }));
    EXPECT_EQ(physical_position(layout.window.x), 784);
}

TEST(WidgetGeometry, the_recorder_pill_keeps_its_margin_above_the_work_area_bottom)
{
    EXPECT_EQ(pill_frame({ 0, 0, 1920, 1040 }, 300, 40, 1.5), (shell::ScreenRect { 735, 956, 450, 60 }));
    // A negative width is kept in the frame and becomes an empty window.
    shell::ScreenRect negative = pill_frame({ 0, 0, 1920, 1040 }, -10, 40, 1);
    EXPECT_EQ(negative.width, -10);
    EXPECT_EQ(physical_size(negative.width), 0u);
}

TEST(WidgetGeometry, the_panel_is_centred_on_the_primary_monitor)
{
    EXPECT_EQ(panel_frame({ 0, 0, 1920, 1080 }, 1.5), (shell::ScreenRect { 432, 132, 1056, 816 }));
}

TEST(WidgetGeometry, sizes_and_positions_are_clamped_for_the_window_system)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(physical_size(1e12), std::numeric_limits<uint32_t>::max());
    // Sizes are rounded, whereas positions are cut towards zero.
    EXPECT_EQ(physical_size(2.5), 3u);
    EXPECT_EQ(physical_position(-7.9), -7);
    EXPECT_EQ(physical_position(nan), 0);
    EXPECT_EQ(physical_position(-1e12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(physical_position(1e12), std::numeric_limits<int32_t>::max());
}
