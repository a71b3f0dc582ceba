/*
 * Checks how many pixels at the bottom of a window are covered by the area outside the work area
 * or by an auto-hiding panel.
 */
#include "core/window_commands/window_commands.h"
#include "shell/backend.h"

#include <gtest/gtest.h>

using namespace zephrin;
using Edge = shell::ScreenGeometry::Edge;

TEST(BottomObstruction, follows_the_work_area_and_an_auto_hiding_bottom_panel)
{
    struct Case {
        char const* name;
        shell::ScreenGeometry geometry;
        int expected;
    };
    // Each geometry lists the client area's bottom, the work area's bottom and the panel with its
    // edge and position. The result is the larger overlap and never below 0: in "larger of both"
    // the work area gives 1080 - 1000 = 80 and the panel 1080 - 1032 = 48. Without a client bottom
    // nothing can be computed, but a missing work area still lets the panel count. A panel on
    // another edge is ignored.
    Case const cases[] = {
        { "nothing measured", {}, 0 },
        { "client area not measured",
            { std::nullopt, 1040, shell::ScreenGeometry::AutoHidePanel { Edge::Bottom, 1000 } }, 0 },
        { "above the work area", { 1000, 1040, std::nullopt }, 0 },
        { "flush with the work area", { 1040, 1040, std::nullopt }, 0 },
        { "40 below the work area", { 1080, 1040, std::nullopt }, 40 },
        { "monitor unreadable", { 1080, std::nullopt, std::nullopt }, 0 },
        { "auto-hiding panel at the bottom",
            { 1080, 1080, shell::ScreenGeometry::AutoHidePanel { Edge::Bottom, 1032 } }, 48 },
        { "panel counts without the monitor",
            { 1080, std::nullopt, shell::ScreenGeometry::AutoHidePanel { Edge::Bottom, 1032 } }, 48 },
        { "larger of both", { 1080, 1000, shell::ScreenGeometry::AutoHidePanel { Edge::Bottom, 1032 } }, 80 },
        { "panel below the window", { 1000, 1080, shell::ScreenGeometry::AutoHidePanel { Edge::Bottom, 1032 } }, 0 },
        { "panel on the left", { 1080, 1040, shell::ScreenGeometry::AutoHidePanel { Edge::Left, 0 } }, 40 },
        { "panel at the top", { 1080, 1080, shell::ScreenGeometry::AutoHidePanel { Edge::Top, 0 } }, 0 },
        { "panel on the right", { 1080, 1080, shell::ScreenGeometry::AutoHidePanel { Edge::Right, 0 } }, 0 },
    };
    for (auto const& [name, geometry, expected] : cases)
        EXPECT_EQ(window_commands::bottom_obstruction(geometry), expected) << name;
}
