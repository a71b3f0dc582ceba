#pragma once

#include "shell/window_service.h"

#include <cstdint>

namespace zephrin::widgets {

// Logical sizes of the widget windows.
inline constexpr double BAR_HEIGHT = 37;
inline constexpr double BAR_WIDTH = 640;
inline constexpr double COMPACT_WIDTH = 260;
inline constexpr double PANEL_WIDTH = 704;
inline constexpr double PANEL_HEIGHT = 544;
// The dot window's own layout, in which the interface gives zones and bounds.
inline constexpr double DOT_LAYOUT_WIDTH = 280;
inline constexpr double DOT_LAYOUT_HEIGHT = 46;

// Half away from zero.
double round_logical(double value);
// A size for the window system: rounded and clamped to 0 ... 4294967295.
uint32_t physical_size(double value);
// A position for the window system: truncated toward zero and clamped to the 32-bit
// range; NaN gives 0.
int32_t physical_position(double value);

// The bar (or compact bar) centred on the whole primary monitor.
shell::ScreenRect bar_frame(shell::ScreenRect const& monitor, double logical_width, double scale);

struct DotLayout {
    // The dot window, and the dot inside it: the widget's interactive part.
    shell::ScreenRect window;
    shell::ScreenRect dot;
};
// The dot centred at the bottom of the primary monitor's work area.
DotLayout dot_layout(shell::ScreenRect const& work_area, double scale);

// The recorder pill centred at the bottom of a work area.
shell::ScreenRect pill_frame(
    shell::ScreenRect const& work_area, double logical_width, double logical_height, double scale);

// The assistant panel centred on the whole primary monitor.
shell::ScreenRect panel_frame(shell::ScreenRect const& monitor, double scale);

} // namespace zephrin::widgets
