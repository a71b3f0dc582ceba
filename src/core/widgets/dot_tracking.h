#pragma once

#include "records/desktop.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zephrin::widgets {

// A rectangle in the dot window's 280 x 46 layout units.
struct LayoutRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;

    bool operator==(LayoutRect const&) const = default;
};

struct Zone {
    std::string id;
    LayoutRect rect;
    bool hover_only = false;

    bool operator==(Zone const&) const = default;
};

inline constexpr LayoutRect DEFAULT_DOT_BOUNDS { 114, 30, 52, 8 };

// The hot zones that the interface draws on the dot, as stored: only valid zones with
// known ids, the bounds (the default when none valid was given) and the surfaces (none,
// or a non-empty list).
struct DotZoneSet {
    std::vector<Zone> zones;
    std::optional<std::vector<LayoutRect>> surfaces;
    LayoutRect bounds = DEFAULT_DOT_BOUNDS;
};

// Finite, inside the layout with half a unit to spare, and not empty.
bool is_valid_rect(LayoutRect const&);
DotZoneSet make_zone_set(std::vector<records::DotZone> const& zones, std::optional<records::DotBounds> const& bounds,
    std::optional<std::vector<records::DotBounds>> const& surfaces);

struct LayoutPoint {
    double x = 0;
    double y = 0;
};

bool contains_half_open(LayoutRect const&, LayoutPoint);
// Inside the rectangle with its short ends rounded into half circles.
bool inside_rounded(LayoutRect const&, LayoutPoint);
bool over_dot(DotZoneSet const&, LayoutPoint);
bool over_primary_surface(DotZoneSet const&, LayoutPoint);

// What the tracker remembers between two samples of the pointer over the dot.
struct DotTrackingState {
    using Clock = std::chrono::steady_clock;
    struct Nothing { };
    struct DotBody { };
    std::optional<std::string> hovered_zone;
    std::variant<Nothing, DotBody, std::string> pressed;
    std::optional<Clock::time_point> leave_started;
    bool dot_hovered = false;
    bool button_was_down = false;
    bool press_outside = false;
};

// What one sample changed.
struct DotSampleResult {
    enum class Change {
        None,
        BecameTrue,
        BecameFalse,
    };
    std::optional<std::string> click;
    // Set when the zone under the pointer changed: the new zone's id, or empty for none.
    std::optional<std::optional<std::string>> zone_hover;
    bool over_dot = false;
    bool drag_in = false;
    Change dot_hover = Change::None;
};

// How long the dot stays hovered after the pointer has left it.
inline constexpr std::chrono::milliseconds HOVER_LINGER { 100 };

// One sample in dot tracking: the pointer `p` in layout units, the left button, and
// whether the dot counts as hovered regardless of the pointer.
DotSampleResult hit_test(DotZoneSet const&, DotTrackingState&, LayoutPoint p, bool button_down, bool forced,
    DotTrackingState::Clock::time_point now);

// Leaves dot tracking: reports the leave events still owed and forgets everything but
// the button.
DotSampleResult reset_tracking(DotTrackingState&, bool button_down);

} // namespace zephrin::widgets
