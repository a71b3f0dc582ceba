/*
 * Places, shows and hides the floating widget and the assistant panel, and samples the pointer to
 * decide when the widget takes clicks. Layout methods compute a rectangle, apply it to the window
 * and store it under a lock; the tracker later copies or tests those rectangles on its own
 * sequence. Atomic flags for mode, visibility, pill and panel state link the two sides. Tasks and
 * callbacks that may run late hold weak pointers, so the object must be owned by a shared_ptr
 * before tracking or scheduling starts. Windows are created first, then given their initial mode,
 * then tracked.
 */
#include "core/widgets/widgets.h"

#include "base/async/thread_checker.h"
#include "base/log.h"
#include "core/widgets/widget_geometry.h"
#include "shell/app.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace zephrin::widgets {

namespace {

    // Left and top edges count as inside, right and bottom do not: a rectangle at x 100 with width
    // 50 holds 100 but not 150. A rectangle of zero width or height therefore contains no point.
    bool contains(shell::ScreenRect const& rect, double x, double y)
    {
        return rect.x <= x && x < rect.x + rect.width && rect.y <= y && y < rect.y + rect.height;
    }

    // What the window system was asked for when a rectangle was applied.
    bool same_as_applied(shell::ScreenRect const& actual, shell::ScreenRect const& stored)
    {
        // Stored rectangles keep their fractions, so they must go through the same conversions as
        // when they were applied. A stored x of 820.5 was sent as 820; compared raw, it would look
        // as if the window had been moved.
        return actual.x == physical_position(stored.x) && actual.y == physical_position(stored.y)
            && actual.width == physical_size(stored.width) && actual.height == physical_size(stored.height);
    }

} // namespace

DisplayMode display_mode_of(std::string_view text)
{
    if (text == "barra")
        return DisplayMode::Bar;
    if (text == "punto")
        return DisplayMode::Dot;
    // Unknown or empty text falls back to the compact bar instead of failing.
    return DisplayMode::Compact;
}

void record_window_breadcrumb(std::string_view, bool)
{
    // No crash reporter is configured on this platform, so a breadcrumb has nowhere to
    // go; the calls stay where the windows open and close for when one is.
}

// Nothing here may call weak_from_this(): the shared_ptr that owns the object does not exist until
// construction ends. Hooks that need it are set up in start_tracking().
Widgets::Widgets(shell::App& app)
    : m_app(app)
    , m_service(shell::window_service(app))
    , m_tracker_sequence(app.runtime().make_sequence())
    , m_delays(app.clock())
{
}

Widgets::~Widgets() = default;

Widgets& widgets(shell::App& app)
{
    if (auto existing = app.state<Widgets>())
        return *existing;
    // Made as a shared_ptr because posted tasks and timer callbacks get their weak pointers from
    // it.
    app.manage(std::make_shared<Widgets>(app));
    return *app.state<Widgets>();
}

bool Widgets::widget_exists() const { return m_app.window_state(WIDGET_LABEL).has_value(); }

bool Widgets::panel_exists() const { return m_app.window_state(PANEL_LABEL).has_value(); }

void Widgets::emit_to_widget(std::string event, OrderedJson payload)
{
    m_app.emit_to(std::string(WIDGET_LABEL), std::move(event), std::move(payload));
}

void Widgets::create_windows(std::vector<std::string> const& labels, std::optional<std::string> const& browser_args)
{
    for (auto const& label : labels) {
        // A label that already has a window is skipped, so a repeated call does not create it
        // twice.
        if (m_app.window_state(label))
            continue;
        bool panel = label == PANEL_LABEL;
        shell::WindowDefinition definition;
        definition.label = label;
        definition.url = std::string(WIDGET_PAGE);
        definition.title = panel ? "Tavo" : "Dettatura Tavo";
        // The widget starts as a hidden 1 by 1 window; its real size comes from the first layout.
        // The panel has a fixed logical size from the start.
        definition.width = panel ? PANEL_WIDTH : 1;
        definition.height = panel ? PANEL_HEIGHT : 1;
        definition.visible = false;
        definition.decorations = false;
        definition.transparent = true;
        definition.shadow = false;
        definition.resizable = false;
        definition.focus = panel;
        definition.additional_browser_args = browser_args;
        // A window that cannot be made is logged and the remaining labels are still tried. Later
        // methods look windows up again and cope with one that is absent.
        if (auto made = m_app.create_window(definition); !made) {
            log::warn("widgets", "Failed to create {}: {}", label, made.error().message);
            continue;
        }
        // Only the panel may take the focus: clicks on the widget leave it where it was.
        (void)m_service.set_floating_style(label,
            shell::FloatingStyle {
                .always_on_top = true, .skip_taskbar = true, .resizable = false, .focusable = panel });
    }
}

void Widgets::apply_initial_mode()
{
    // Anything but Bar gets the compact width here, Dot included; the dot's own layout comes from
    // layout_for_current_mode().
    if (widget_exists())
        resize_to_width(m_display_mode.load() == DisplayMode::Bar ? BAR_WIDTH : COMPACT_WIDTH);
    m_companion_visible.store(false);
}

double Widgets::widget_scale()
{
    auto monitor = m_service.monitor_of(WIDGET_LABEL);
    // Written as a negated comparison so that a NaN scale is caught along with zero and negative
    // ones. The result can then be multiplied or divided by without a check.
    if (!monitor || !(monitor->scale > 0))
        return 1.0;
    return monitor->scale;
}

void Widgets::store_frame(shell::ScreenRect const& rect)
{
    std::lock_guard lock(m_frame_mutex);
    // Kept as computed, before rounding, so that layout_dot() can compare a new layout with it
    // exactly.
    m_frame = rect;
}

void Widgets::store_content(shell::ScreenRect const& rect)
{
    std::lock_guard lock(m_content_mutex);
    // The content is the part that counts as the widget itself for presses and for widget_frame():
    // the dot in a dot layout, the whole frame in the bar and pill layouts.
    m_content = rect;
}

void Widgets::resize_to_width(double logical_width)
{
    // Comes before the early returns, so a widget left click-through by the dot takes the mouse
    // again even if no layout follows.
    set_passthrough(false);
    if (!widget_exists())
        return;
    // A bar layout ends the pill, which lets show_companion() lay the widget out by its mode
    // again.
    m_pill_mode.store(false);
    auto primary = shell::primary_monitor(m_service);
    if (!primary)
        return;
    shell::ScreenRect frame = bar_frame(primary->frame, logical_width, widget_scale());
    (void)m_service.set_window_size(WIDGET_LABEL, physical_size(frame.width), physical_size(frame.height));
    (void)m_service.set_window_position(WIDGET_LABEL, physical_position(frame.x), physical_position(frame.y));
    store_frame(frame);
    store_content(frame);
    // Tells layout_dot() that the stored frame describes something really asked for, so it may
    // compare against it.
    m_frame_placed.store(true);
}

// Puts the widget into its dot layout and touches size and position separately, so an unchanged
// part causes no window call. Without a widget or a primary monitor it changes nothing.
void Widgets::layout_dot()
{
    if (!widget_exists())
        return;
    auto primary = shell::primary_monitor(m_service);
    if (!primary)
        return;
    DotLayout layout = dot_layout(primary->work_area, primary->scale);
    set_passthrough(false);
    if (!widget_exists())
        return;
    m_pill_mode.store(false);

    // Both parts are applied unless the stored frame proves one of them unnecessary; a first
    // placement has no such frame.
    bool apply_size = true;
    bool apply_position = true;
    if (m_frame_placed.load()) {
        shell::ScreenRect stored;
        {
            std::lock_guard lock(m_frame_mutex);
            stored = m_frame;
        }
        // If the window's rectangle cannot be read, the stored frame is taken as still in force.
        auto actual = m_service.window_rect(WIDGET_LABEL);
        // A widget moved or resized by other means is put back whole; otherwise only
        // what the layout changes is applied.
        if (!actual || same_as_applied(*actual, stored)) {
            // When the work area changes but the scale does not, the size can compare equal and
            // just the position is sent.
            apply_size = stored.width != layout.window.width || stored.height != layout.window.height;
            apply_position = stored.x != layout.window.x || stored.y != layout.window.y;
        }
    }
    if (apply_size)
        (void)m_service.set_window_size(
            WIDGET_LABEL, physical_size(layout.window.width), physical_size(layout.window.height));
    if (apply_position)
        (void)m_service.set_window_position(
            WIDGET_LABEL, physical_position(layout.window.x), physical_position(layout.window.y));
    store_frame(layout.window);
    m_frame_placed.store(true);
    // Narrower than the frame: presses on the window's transparent rest do not count as presses on
    // the widget.
    store_content(layout.dot);
}

void Widgets::layout_for_current_mode()
{
    switch (m_display_mode.load()) {
    case DisplayMode::Dot:
        return layout_dot();
    case DisplayMode::Bar:
        return resize_to_width(BAR_WIDTH);
    case DisplayMode::Compact:
        return resize_to_width(COMPACT_WIDTH);
    }
}

void Widgets::set_display_mode(std::string const& text)
{
    // The mode is stored before the layout, which reads it back from the flag.
    m_display_mode.store(display_mode_of(text));
    layout_for_current_mode();
    // The event carries the text as received, not the mode it was read as.
    m_app.emit("tavini-mode-changed", OrderedJson(text));
}

// Shows the widget without disturbing a recorder pill, whose size and place do not come from the
// display mode. The event is sent even when there is no window, while the visible flag is set just
// when there is one.
void Widgets::show_companion()
{
    if (auto widget = m_app.window(WIDGET_LABEL)) {
        if (!m_pill_mode.load())
            layout_for_current_mode();
        auto state = widget->state();
        // An unreadable state counts as hidden here, because showing a window again does no harm.
        if (!state || !state->visible) {
            (void)widget->show();
            record_window_breadcrumb(COMPANION_NAME, true);
        }
        m_companion_visible.store(true);
    }
    emit_to_widget("tavini-companion-toggled", OrderedJson { { "enabled", true } });
}

void Widgets::hide_companion()
{
    // Cleared before the window hides, so that samples from now on stop hit-testing the dot and
    // widget_frame() gives nothing.
    m_companion_visible.store(false);
    if (auto widget = m_app.window(WIDGET_LABEL)) {
        (void)widget->hide();
        record_window_breadcrumb(COMPANION_NAME, false);
    }
    emit_to_widget("tavini-companion-toggled", OrderedJson { { "enabled", false } });
}

// Turns the widget into the recorder pill at a logical size given by the caller, on the monitor
// the widget is on. Pill mode then holds off mode layouts in show_companion() and dot tracking
// until another layout clears it.
void Widgets::place_recorder_pill(double width, double height)
{
    set_passthrough(false);
    auto widget = m_app.window(WIDGET_LABEL);
    if (!widget)
        return;
    auto monitor = m_service.monitor_of(WIDGET_LABEL);
    // A widget whose monitor cannot be found is placed on the primary one; with neither, the pill
    // is not placed.
    if (!monitor)
        monitor = shell::primary_monitor(m_service);
    if (!monitor)
        return;
    shell::ScreenRect frame = pill_frame(monitor->work_area, width, height, widget_scale());
    (void)m_service.set_window_size(WIDGET_LABEL, physical_size(frame.width), physical_size(frame.height));
    (void)m_service.set_window_position(WIDGET_LABEL, physical_position(frame.x), physical_position(frame.y));
    store_frame(frame);
    store_content(frame);
    m_frame_placed.store(true);
    m_pill_mode.store(true);
    // A visibility that cannot be asked is left alone.
    if (auto state = widget->state(); state && !state->visible) {
        (void)widget->show();
        record_window_breadcrumb(COMPANION_NAME, true);
    }
    m_companion_visible.store(true);
}

std::optional<shell::ScreenRect> Widgets::widget_frame()
{
    // The stored content outlives hiding, so the flag decides whether it is still worth reporting.
    if (!m_companion_visible.load())
        return std::nullopt;
    std::lock_guard lock(m_content_mutex);
    return m_content;
}

void Widgets::store_dot_zones(DotZoneSet set)
{
    // The tracker holds the same lock during its hit test, so it sees either the old set or the
    // new one, not a mixture.
    std::lock_guard lock(m_zones_mutex);
    m_zones = std::move(set);
}

void Widgets::set_dot_hover(bool hovered)
{
    // A late report from the interface is ignored outside Dot mode. While this flag is true, the
    // panel does not expand and the tracker's hit test is forced.
    if (m_display_mode.load() == DisplayMode::Dot)
        m_interface_dot_hover.store(hovered);
}

void Widgets::schedule_panel_expand()
{
    // The task holds a weak pointer because it may run after the widgets have gone; it then does
    // nothing.
    m_app.post_to_ui([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->expand_panel();
    });
}

void Widgets::schedule_panel_collapse()
{
    m_app.post_to_ui([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->collapse_panel();
    });
}

void Widgets::place_panel()
{
    if (!panel_exists())
        return;
    auto primary = shell::primary_monitor(m_service);
    if (!primary)
        return;
    shell::ScreenRect rect = panel_frame(primary->frame, primary->scale);
    (void)m_service.set_window_size(PANEL_LABEL, physical_size(rect.width), physical_size(rect.height));
    (void)m_service.set_window_position(PANEL_LABEL, physical_position(rect.x), physical_position(rect.y));
    std::lock_guard lock(m_panel_mutex);
    // The tracker tests presses against this rectangle to tell inside the panel from outside.
    m_panel_rect = rect;
}

// Opens the panel, or brings an open one forward again. The foreground window and the placement
// are dealt with just on the change from closed to open, but both events are sent either way.
void Widgets::expand_panel()
{
    if (m_interface_dot_hover.load())
        return;
    auto panel = m_app.window(PANEL_LABEL);
    if (!panel)
        return;
    if (!m_panel_expanded.load()) {
        // Must be read before the panel takes the focus, and not while it is already open, or the
        // panel itself could be recorded as the window to return to.
        m_previous_foreground.store(m_service.foreground_window());
        place_panel();
    }
    (void)panel->show();
    (void)panel->set_focus();
    // Set after the placement, so a sample that sees the panel open tests the new rectangle and
    // not an older one.
    m_panel_expanded.store(true);
    record_window_breadcrumb(PANEL_LABEL, true);
    m_app.emit_to(std::string(PANEL_LABEL), "widget-did-expand", OrderedJson());
    emit_to_widget("widget-did-expand", OrderedJson());
}

void Widgets::collapse_panel()
{
    // The exchange lets a single caller see the panel as open, so the focus is handed back once.
    // Clearing the flag before hiding also keeps the focus-lost callback from asking for another
    // collapse.
    bool was_open = m_panel_expanded.exchange(false);
    if (auto panel = m_app.window(PANEL_LABEL))
        (void)panel->hide();
    if (was_open) {
        // Zero means none was recorded. The window may have closed in the meantime, so its
        // existence is checked before it gets the focus.
        shell::DesktopWindow previous = m_previous_foreground.exchange(0);
        if (previous != 0 && m_service.window_exists(previous))
            (void)m_service.set_foreground_window(previous);
    }
    record_window_breadcrumb(PANEL_LABEL, false);
    m_app.emit_to(std::string(PANEL_LABEL), "widget-did-collapse", OrderedJson());
    emit_to_widget("widget-did-collapse", OrderedJson());
}

void Widgets::hide_widget_windows()
{
    // With this flag cleared first, a later collapse_panel() finds the panel closed and does not
    // move the focus.
    m_panel_expanded.store(false);
    m_companion_visible.store(false);
    if (auto panel = m_app.window(PANEL_LABEL))
        (void)panel->hide();
    if (auto widget = m_app.window(WIDGET_LABEL))
        (void)widget->hide();
}

void Widgets::set_passthrough(bool on)
{
    // The tracker asks again on each sample, so an unchanged request stops here and the UI thread
    // gets a task just on a change.
    if (m_passthrough.exchange(on) == on)
        return;
    m_app.post_to_ui([weak = weak_from_this(), on] {
        if (auto self = weak.lock())
            self->apply_passthrough(on);
    });
}

// Applies a request on the UI thread if it is still the latest. With on and then off queued, the
// first task finds the flag already off and leaves, and the second does the work.
void Widgets::apply_passthrough(bool on)
{
    // A later request has overtaken this one.
    if (m_passthrough.load() != on)
        return;
    if (!widget_exists())
        return;
    if (auto applied = m_service.set_ignore_cursor_events(WIDGET_LABEL, on); !applied)
        log::warn("widgets", "Could not update companion mouse passthrough: {}", applied.error().message);
}

void Widgets::after(std::chrono::milliseconds delay, std::function<void()> task)
{
    m_delays.after(delay, std::move(task));
}

// Takes one pointer sample: first the press outside the panel, then the dot, and last the events
// for what changed. The order matters because the press test needs the button state of the
// previous sample, before the tracking state is handed on for updating.
void Widgets::track_once(DotTrackingState::Clock::time_point now)
{
    ASSERT_ON_SEQUENCE(m_tracker_sequence);
    shell::PointerSample pointer = m_service.pointer();
    bool in_content;
    {
        std::lock_guard lock(m_content_mutex);
        // Tested under the lock and kept as a plain bool, so this lock is released before the
        // panel's is taken.
        in_content = contains(m_content, pointer.x, pointer.y);
    }
    bool expanded = m_panel_expanded.load();
    bool inside_panel;
    {
        std::lock_guard lock(m_panel_mutex);
        inside_panel = contains(m_panel_rect, pointer.x, pointer.y);
    }
    // A press outside the open panel asks the interface to close it, once per press.
    if (expanded && pointer.left_button_down && !m_tracking.button_was_down && !inside_panel
        && !(m_companion_visible.load() && in_content))
        m_app.emit_to(std::string(PANEL_LABEL), "widget-should-collapse", OrderedJson());

    DotSampleResult result;
    // The pill is interactive as a whole, so it takes the mouse and dot tracking starts afresh.
    if (m_pill_mode.load()) {
        set_passthrough(false);
        result = reset_tracking(m_tracking, pointer.left_button_down);
    } else if (m_companion_visible.load() && m_display_mode.load() == DisplayMode::Dot) {
        shell::ScreenRect frame;
        {
            std::lock_guard lock(m_frame_mutex);
            frame = m_frame;
        }
        // Pixels per layout unit. A frame 420 wide gives 420 / 280 = 1.5, so a pointer 150 pixels
        // right of its left edge is at 100 in the layout the zones use.
        double unit = frame.width / DOT_LAYOUT_WIDTH;
        // Without a positive width no point can be converted, and the division below would be
        // meaningless.
        if (!(unit > 0))
            return;
        LayoutPoint p { (pointer.x - frame.x) / unit, (pointer.y - frame.y) / unit };
        bool forced = expanded || m_interface_dot_hover.load();
        {
            std::lock_guard lock(m_zones_mutex);
            result = hit_test(m_zones, m_tracking, p, pointer.left_button_down, forced, now);
        }
        // Clicks go through to whatever is beneath unless the pointer is over the dot or a drag
        // has come in.
        set_passthrough(!(result.over_dot || result.drag_in));
    } else {
        // A hover left over from the dot would otherwise keep expand_panel() from opening the
        // panel.
        m_interface_dot_hover.store(false);
        set_passthrough(false);
        result = reset_tracking(m_tracking, pointer.left_button_down);
    }

    if (result.dot_hover != DotSampleResult::Change::None)
        emit_to_widget(
            "tavini-dot-hover", OrderedJson { { "hovered", result.dot_hover == DotSampleResult::Change::BecameTrue } });
    // Two levels of optional: the outer says whether the hovered zone changed, the inner which
    // zone it is now. An empty inner one is sent as null, meaning that no zone is hovered.
    if (result.zone_hover)
        emit_to_widget("tavini-dot-zone-hover",
            OrderedJson { { "zone", *result.zone_hover ? OrderedJson(**result.zone_hover) : OrderedJson() } });
    if (result.click)
        emit_to_widget("tavini-dot-zone-click", OrderedJson { { "zone", *result.click } });
}

// Connects the window callbacks and the collapse event, then starts the timer. It needs the
// shared_ptr owner in place, since the callbacks take weak pointers from it.
void Widgets::start_tracking()
{
    auto weak = weak_from_this();
    // The interface decides whether a panel that lost the focus closes.
    (void)m_service.watch_window(PANEL_LABEL,
        { .on_focus_lost =
                [weak] {
                    auto self = weak.lock();
                    // A panel hidden by collapse_panel() has already cleared the flag, so its loss
                    // of focus sends nothing.
                    if (self && self->m_panel_expanded.load())
                        self->m_app.emit_to(std::string(PANEL_LABEL), "widget-should-collapse", OrderedJson());
                },
            .on_scale_changed =
                [weak] {
                    auto self = weak.lock();
                    if (self && self->m_panel_expanded.load())
                        self->place_panel();
                } });
    (void)m_service.watch_window(WIDGET_LABEL, { .on_focus_lost = {}, .on_scale_changed = [weak] {
                                                    auto self = weak.lock();
                                                    if (!self || !self->m_companion_visible.load()
                                                        || self->m_display_mode.load() != DisplayMode::Dot
                                                        || self->m_pill_mode.load())
                                                        return;
                                                    // Forces both size and position to be applied, even
                                                    // where the numbers equal the stored ones, because a
                                                    // scale change may have altered the window.
                                                    self->m_frame_placed.store(false);
                                                    self->layout_dot();
                                                } });
    m_app.listen({}, "widget-collapse-panel", [weak = weak_from_this()](Json const&) {
        if (auto self = weak.lock())
            self->schedule_panel_collapse();
    });
    // Created last, so samples start once the callbacks are in place. Passing the tracker's
    // sequence is what satisfies the check at the top of track_once().
    m_tracker = std::make_unique<RepeatingTimer>(
        m_app.clock(), TRACKING_INTERVAL,
        [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->track_once(self->m_app.clock().now());
        },
        m_tracker_sequence);
}

} // namespace zephrin::widgets
