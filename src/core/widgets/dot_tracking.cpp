/*
 * Turns a stream of pointer samples into hover changes, clicks and drag-in state for the dot
 * widget. make_zone_set filters the reported geometry into a DotZoneSet, and hit_test compares
 * each sample with it while carrying hover, press and linger state from one call to the next in
 * DotTrackingState. Time is judged only when a sample arrives, so samples must keep coming for a
 * hover to end. reset_tracking drops that state and reports the hovers that end with it.
 */
#include "core/widgets/dot_tracking.h"

#include "core/widgets/widget_geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace zephrin::widgets {

namespace {

    // make_zone_set drops zones with any other id, so a new zone has to be added here before it
    // can be hovered or clicked.
    constexpr std::array<std::string_view, 7> KNOWN_ZONES {
        "ask",
        "cancel",
        "dictate",
        "dictation",
        "intake-ask",
        "intake-dismiss",
        "dictation-status",
    };

    LayoutRect rect_of(records::DotBounds const& bounds) { return { bounds.x, bounds.y, bounds.w, bounds.h }; }

    // The first match in list order wins where zones overlap. Hover-only zones take part only
    // while the dot already counts as hovered.
    Zone const* zone_at(DotZoneSet const& set, DotTrackingState const& state, LayoutPoint p)
    {
        for (auto const& zone : set.zones) {
            if (zone.hover_only && !state.dot_hovered)
                continue;
            if (contains_half_open(zone.rect, p))
                return &zone;
        }
        return nullptr;
    }

    bool has_zone(DotZoneSet const& set, std::string_view id)
    {
        return std::any_of(set.zones.begin(), set.zones.end(), [&](Zone const& zone) { return zone.id == id; });
    }

} // namespace

bool is_valid_rect(LayoutRect const& rect)
{
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.w) || !std::isfinite(rect.h))
        return false;
    // The right and bottom edges may overrun the layout by up to half a unit; the left and top
    // edges get no such slack.
    return rect.x >= 0 && rect.y >= 0 && rect.x + rect.w <= DOT_LAYOUT_WIDTH + 0.5
        && rect.y + rect.h <= DOT_LAYOUT_HEIGHT + 0.5 && rect.w > 0 && rect.h > 0;
}

// Bad entries are dropped one by one without failing the rest. When no surface survives,
// `surfaces` stays unset instead of becoming an empty list: over_dot then falls back to the
// bounds, and over_primary_surface can rely on front().
DotZoneSet make_zone_set(std::vector<records::DotZone> const& zones, std::optional<records::DotBounds> const& bounds,
    std::optional<std::vector<records::DotBounds>> const& surfaces)
{
    DotZoneSet set;
    for (auto const& zone : zones) {
        LayoutRect rect { zone.x, zone.y, zone.w, zone.h };
        bool known = std::find(KNOWN_ZONES.begin(), KNOWN_ZONES.end(), zone.id) != KNOWN_ZONES.end();
        if (known && is_valid_rect(rect))
            set.zones.push_back({ zone.id, rect, zone.hover_only });
    }
    if (bounds && is_valid_rect(rect_of(*bounds)))
        set.bounds = rect_of(*bounds);
    if (surfaces) {
        std::vector<LayoutRect> kept;
        for (auto const& surface : *surfaces) {
            if (is_valid_rect(rect_of(surface)))
                kept.push_back(rect_of(surface));
        }
        if (!kept.empty())
            set.surfaces = std::move(kept);
    }
    return set;
}

bool contains_half_open(LayoutRect const& rect, LayoutPoint p)
{
    // The right and bottom edges are excluded, so a point on a shared edge belongs to one
    // rectangle only: with spans 0 to 10 and 10 to 20, x = 10 falls in the second.
    return rect.x <= p.x && p.x < rect.x + rect.w && rect.y <= p.y && p.y < rect.y + rect.h;
}

bool inside_rounded(LayoutRect const& rect, LayoutPoint p)
{
    if (!contains_half_open(rect, p))
        return false;
    // Measures the distance to the nearest point of the pill's horizontal centre line. For a 100
    // by 40 rectangle at the origin, r is 20 and the line runs from x = 20 to 80 at y = 20: (10,
    // 10) gives 200, within 400, and is inside, while (5, 5) gives 450 and is outside. In a
    // rectangle taller than wide, only the circle in its middle counts.
    double r = std::min(rect.w / 2, rect.h / 2);
    double low = rect.x + r;
    double high = rect.x + rect.w - r;
    // std::clamp is undefined when its bounds are reversed, which rounding could cause when low
    // and high should be equal.
    double cx = low <= high ? std::clamp(p.x, low, high) : low;
    double cy = rect.y + rect.h / 2;
    return r * r >= (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy);
}

bool over_dot(DotZoneSet const& set, LayoutPoint p)
{
    if (!contains_half_open(set.bounds, p))
        return false;
    if (!set.surfaces)
        return inside_rounded(set.bounds, p);
    return std::any_of(set.surfaces->begin(), set.surfaces->end(),
        [&](LayoutRect const& surface) { return inside_rounded(surface, p); });
}

bool over_primary_surface(DotZoneSet const& set, LayoutPoint p)
{
    if (!contains_half_open(set.bounds, p))
        return false;
    return inside_rounded(set.surfaces ? set.surfaces->front() : set.bounds, p);
}

DotSampleResult reset_tracking(DotTrackingState& state, bool button_down)
{
    DotSampleResult result;
    if (state.hovered_zone)
        result.zone_hover = std::optional<std::string>();
    if (state.dot_hovered)
        result.dot_hover = DotSampleResult::Change::BecameFalse;
    state = DotTrackingState {};
    // Keeping the button state stops a button held across the reset from looking like a new press
    // at the next sample.
    state.button_was_down = button_down;
    return result;
}

DotSampleResult hit_test(DotZoneSet const& set, DotTrackingState& state, LayoutPoint p, bool button_down, bool forced,
    DotTrackingState::Clock::time_point now)
{
    DotSampleResult result;
    result.over_dot = over_dot(set, p);

    // Runs before dot_hovered is updated below, so a hover-only zone can be found no earlier than
    // the sample after the one that starts the hover.
    Zone const* zone = result.over_dot ? zone_at(set, state, p) : nullptr;
    std::optional<std::string> found = zone ? std::optional(zone->id) : std::nullopt;
    if (found != state.hovered_zone) {
        state.hovered_zone = found;
        result.zone_hover = found;
    }

    if (forced || result.over_dot) {
        state.leave_started.reset();
        if (!state.dot_hovered) {
            state.dot_hovered = true;
            result.dot_hover = DotSampleResult::Change::BecameTrue;
        }
    } else if (state.dot_hovered) {
        // The first sample off the dot only starts the clock; the hover ends at a later one, once
        // HOVER_LINGER has passed. Coming back in between clears the clock, so brief exits go
        // unreported.
        if (!state.leave_started) {
            state.leave_started = now;
        } else if (now - *state.leave_started >= HOVER_LINGER) {
            state.dot_hovered = false;
            state.leave_started.reset();
            result.dot_hover = DotSampleResult::Change::BecameFalse;
        }
    }

    bool in_layout = p.x >= 0 && p.x < DOT_LAYOUT_WIDTH && p.y >= 0 && p.y < DOT_LAYOUT_HEIGHT;
    if (button_down) {
        if (state.button_was_down) {
            // A press that began outside and is dragged onto the widget keeps it
            // clickable, as a drop target.
            result.drag_in = in_layout && state.press_outside;
        } else {
            // A zone takes precedence over the body beneath it. The id is stored rather than a
            // pointer, so the press stays valid if the zone set is replaced before the release.
            if (zone)
                state.pressed = zone->id;
            else if (result.over_dot && over_primary_surface(set, p))
                state.pressed = DotTrackingState::DotBody {};
            else
                state.pressed = DotTrackingState::Nothing {};
            // Decided once at the press and kept until the release, so a drag that began inside
            // never turns into a drag-in.
            state.press_outside = !in_layout;
            state.button_was_down = true;
            result.drag_in = false;
        }
    } else {
        if (state.button_was_down) {
            state.press_outside = false;
            // Clears the press whatever the outcome, so one press yields at most one click.
            auto pressed = std::exchange(state.pressed, DotTrackingState::Nothing {});
            if (result.over_dot) {
                if (std::holds_alternative<DotTrackingState::DotBody>(pressed)) {
                    // A press on the body counts as "dictate" only when it is also released on the
                    // primary surface and the set currently offers that zone.
                    if (over_primary_surface(set, p) && has_zone(set, "dictate"))
                        result.click = "dictate";
                } else if (auto* id = std::get_if<std::string>(&pressed)) {
                    // Press and release must land on the same zone; sliding from "ask" to "cancel"
                    // clicks neither. "dictation-status" can be hovered but never clicked.
                    if (found == *id && has_zone(set, *id) && *id != "dictation-status")
                        result.click = *id;
                }
            }
        }
        state.button_was_down = false;
        result.drag_in = false;
    }
    return result;
}

} // namespace zephrin::widgets
