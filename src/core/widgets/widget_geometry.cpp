/*
 * Computes where the bar, the dot, the recorder pill and the panel go on a screen, and converts
 * doubles to integer sizes and positions. Logical sizes are multiplied by the scale and rounded
 * first; the origin is then derived from the rounded size, so centring matches the size really
 * used.
 */
#include "core/widgets/widget_geometry.h"

#include <cmath>
#include <limits>

namespace zephrin::widgets {

double round_logical(double value) { return std::round(value); }

// Written as !(rounded > 0) so that NaN also gives 0. Clamping comes before the cast because
// converting an out-of-range double is undefined behaviour. 0.4 gives 0 and 0.5 gives 1.
uint32_t physical_size(double value)
{
    double rounded = std::round(value);
    if (!(rounded > 0))
        return 0;
    if (rounded >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(rounded);
}

// Cuts towards zero instead of rounding: 10.9 gives 10 and -3.7 gives -3. Infinities end at the
// int32_t limits.
int32_t physical_position(double value)
{
    if (std::isnan(value))
        return 0;
    double truncated = std::trunc(value);
    if (truncated <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (truncated >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(truncated);
}

shell::ScreenRect bar_frame(shell::ScreenRect const& monitor, double logical_width, double scale)
{
    double width = round_logical(logical_width * scale);
    double height = round_logical(BAR_HEIGHT * scale);
    return { monitor.x + (monitor.width - width) * 0.5, monitor.y + (monitor.height - height) * 0.5, width, height };
}

// At scale 1 on a 1920 x 1080 area at the origin, the dot lands at 918, 1044 and its window at
// 820, 1022. The offsets 98 and 22 are the dot's place inside the window, whose bottom edge, 1068,
// is also the dot's.
DotLayout dot_layout(shell::ScreenRect const& work_area, double scale)
{
    double dot_width = round_logical(84 * scale);
    double dot_height = round_logical(24 * scale);
    double margin = round_logical(12 * scale);
    double dot_x = work_area.x + (work_area.width - dot_width) * 0.5;
    double dot_y = work_area.y + work_area.height - dot_height - margin;
    DotLayout layout;
    layout.dot = { dot_x, dot_y, dot_width, dot_height };
    layout.window = { dot_x - round_logical(98 * scale), dot_y - round_logical(22 * scale),
        round_logical(DOT_LAYOUT_WIDTH * scale), round_logical(DOT_LAYOUT_HEIGHT * scale) };
    return layout;
}

// Centred, with a scaled gap of 16 below: a 200 x 40 pill at scale 2 on a 1920 x 1080 area becomes
// 400 x 80 at 760, 968.
shell::ScreenRect pill_frame(
    shell::ScreenRect const& work_area, double logical_width, double logical_height, double scale)
{
    double width = round_logical(logical_width * scale);
    double height = round_logical(logical_height * scale);
    double margin = round_logical(16 * scale);
    return { work_area.x + (work_area.width - width) * 0.5, work_area.y + work_area.height - height - margin, width,
        height };
}

shell::ScreenRect panel_frame(shell::ScreenRect const& monitor, double scale)
{
    double width = round_logical(PANEL_WIDTH * scale);
    double height = round_logical(PANEL_HEIGHT * scale);
    return { monitor.x + (monitor.width - width) * 0.5, monitor.y + (monitor.height - height) * 0.5, width, height };
}

} // namespace zephrin::widgets
