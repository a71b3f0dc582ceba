#pragma once

#include "base/async/repeating_timer.h"
#include "base/async/timer_set.h"
#include "core/widgets/dot_tracking.h"
#include "shell/window_service.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {
class App;
}

namespace zephrin::widgets {

inline constexpr std::string_view WIDGET_LABEL = "menubar-widget";
inline constexpr std::string_view PANEL_LABEL = "tavini-panel";
// Only the name of the widget in breadcrumbs when it shows as the companion or the pill.
inline constexpr std::string_view COMPANION_NAME = "tavini-companion";
inline constexpr std::string_view WIDGET_PAGE = "/widget?mode=menubar";
inline constexpr std::chrono::milliseconds TRACKING_INTERVAL { 40 };

enum class DisplayMode : uint8_t {
    Bar = 0,
    Compact = 1,
    Dot = 2,
};
DisplayMode display_mode_of(std::string_view text);

// The floating windows of the assistant: the menu-bar widget (a bar, a dot at the
// bottom of the screen, or the recorder pill) and the assistant panel, with the
// widget's geometry, the dot's zones, the panel's open state and the pointer tracker.
//
// Managed state of the application, one for the process. Window work (layouts, the
// panel, pass-through) runs on the UI thread; the tracker is a repeating timer of the
// application's clock on a sequence of its own that reads the flags below, samples
// the pointer and hands pass-through changes to the UI thread without waiting. Rectangles are behind their own locks,
// held only to copy them, never two at once; flags are single atomics, and a sample that sees a previous value is fine.
class Widgets : public std::enable_shared_from_this<Widgets> {
public:
    explicit Widgets(shell::App&);
    ~Widgets();

    // Start-up, UI thread: the windows of these labels, the compact bar, then tracking.
    void create_windows(std::vector<std::string> const& labels, std::optional<std::string> const& browser_args);
    void apply_initial_mode();
    void start_tracking();

    // The commands' bodies, UI thread.
    void set_display_mode(std::string const& text);
    void show_companion();
    void hide_companion();
    void place_recorder_pill(double width, double height);
    // The content rectangle while the companion shows.
    std::optional<shell::ScreenRect> widget_frame();
    void store_dot_zones(DotZoneSet);
    void set_dot_hover(bool hovered);
    bool panel_expanded() const { return m_panel_expanded.load(); }

    // Any thread: the panel opens and closes on the UI thread.
    void schedule_panel_expand();
    void schedule_panel_collapse();
    // UI thread.
    void expand_panel();
    void collapse_panel();
    // Hides both windows and forgets that they were open, without restoring the focus.
    void hide_widget_windows();

    // One sample of the tracker; its timer calls it every 40 ms, on the tracker's sequence.
    void track_once(DotTrackingState::Clock::time_point now);

    // Runs `task` once the application's clock has moved on by `delay`, unless the
    // widgets go first (a command that waits for a window to hide holds no thread).
    void after(std::chrono::milliseconds delay, std::function<void()> task);

    // Layouts; UI thread.
    void resize_to_width(double logical_width);
    void layout_dot();
    double widget_scale();

private:
    void layout_for_current_mode();
    void place_panel();
    void set_passthrough(bool on);
    void apply_passthrough(bool on);
    void store_frame(shell::ScreenRect const&);
    void store_content(shell::ScreenRect const&);
    bool widget_exists() const;
    bool panel_exists() const;
    void emit_to_widget(std::string event, OrderedJson payload);

    shell::App& m_app;
    shell::WindowService& m_service;

    mutable std::mutex m_frame_mutex;
    shell::ScreenRect m_frame { 0, 0, 640, 37 };
    mutable std::mutex m_content_mutex;
    shell::ScreenRect m_content { 0, 0, 640, 37 };
    mutable std::mutex m_panel_mutex;
    shell::ScreenRect m_panel_rect {};
    mutable std::mutex m_zones_mutex;
    DotZoneSet m_zones;

    std::atomic<bool> m_companion_visible { false };
    std::atomic<DisplayMode> m_display_mode { DisplayMode::Compact };
    std::atomic<bool> m_frame_placed { false };
    std::atomic<bool> m_pill_mode { false };
    std::atomic<bool> m_interface_dot_hover { false };
    std::atomic<bool> m_passthrough { false };
    std::atomic<bool> m_panel_expanded { false };
    std::atomic<shell::DesktopWindow> m_previous_foreground { 0 };

    // The tracker's own, touched only on m_tracker_sequence.
    Sequence m_tracker_sequence;
    DotTrackingState m_tracking;
    TimerSet m_delays;
    // Declared last, so it stops first when the widgets go.
    std::unique_ptr<RepeatingTimer> m_tracker;
};

// The application's widgets, made on first use.
Widgets& widgets(shell::App&);

// Records a diagnostic breadcrumb of a window opening or closing ("<label> opened",
// "<label> closed"), for a crash reporter.
void record_window_breadcrumb(std::string_view label, bool opened);

} // namespace zephrin::widgets
