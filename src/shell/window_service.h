#pragma once

#include "base/error.h"
#include "shell/accelerator.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

class App;

// A rectangle on the screen in physical pixels, y growing downwards.
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(ScreenRect const&) const = default;
};

struct Monitor {
    ScreenRect frame;
    // The frame without the desktop's panels.
    ScreenRect work_area;
    // Physical pixels per logical pixel.
    double scale = 1;
    bool primary = false;

    bool operator==(Monitor const&) const = default;
};

struct PointerSample {
    double x = 0;
    double y = 0;
    bool left_button_down = false;
};

// A top-level window of any program on the desktop; 0 is none.
using DesktopWindow = uint64_t;

// How a floating window of ours behaves beside other programs' windows.
struct FloatingStyle {
    bool always_on_top = true;
    bool skip_taskbar = true;
    bool resizable = false;
    // A window that never takes the focus: clicks on it leave the focus where it was.
    bool focusable = true;
};

// What a window of ours tells about itself; each handler is called on the UI thread.
struct WindowWatch {
    std::function<void()> on_focus_lost;
    std::function<void()> on_scale_changed;
};

enum class KeyState {
    Pressed,
    Released,
};

// What the shell knows of the desktop around its windows: monitors, where windows are,
// the pointer, the focused window of any program, system-wide shortcuts, synthetic
// input and the picture of the screen. The GTK backend asks X11; the headless backend
// answers what the harness scripted.
//
// Threads: pointer() may be called from any thread and never waits for the UI thread.
// Everything else runs on the UI thread; shortcut handlers are called there too.
class WindowService {
public:
    virtual ~WindowService() = default;

    virtual std::vector<Monitor> monitors() = 0;
    // The monitor that shows most of the window; none when the window is unknown.
    virtual std::optional<Monitor> monitor_of(std::string_view label) = 0;

    virtual ErrorOr<void> set_floating_style(std::string_view label, FloatingStyle) = 0;
    // Physical pixels.
    virtual ErrorOr<void> set_window_size(std::string_view label, uint32_t width, uint32_t height) = 0;
    virtual ErrorOr<void> set_window_position(std::string_view label, int32_t x, int32_t y) = 0;
    // Where the window is on the screen now; none when it is not there.
    virtual std::optional<ScreenRect> window_rect(std::string_view label) = 0;
    // Whether the pointer's input passes through the window to what lies below.
    virtual ErrorOr<void> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
    // Replaces the handlers of the window's focus and scale changes.
    virtual ErrorOr<void> watch_window(std::string_view label, WindowWatch) = 0;

    virtual PointerSample pointer() = 0;

    virtual DesktopWindow foreground_window() = 0;
    virtual bool window_exists(DesktopWindow) = 0;
    virtual bool set_foreground_window(DesktopWindow) = 0;
    // Types Control+V into the focused control of the focused window. False, and
    // nothing typed, when no window has the focus; otherwise whether all four key
    // events were accepted.
    virtual bool paste_into_focus() = 0;

    // A system-wide shortcut; the value names it for unregister_shortcut.
    virtual ErrorOr<uint64_t> register_shortcut(Accelerator const&, std::function<void(KeyState)> handler) = 0;
    virtual void unregister_shortcut(uint64_t id) = 0;

    // Writes a PNG picture of the primary monitor to `path`.
    virtual ErrorOr<void> capture_primary_screen(std::filesystem::path const& path) = 0;
};

// The window service of the application's backend; the harness's when the backend has
// none of its own.
WindowService& window_service(App&);

// The primary monitor (or the first when none says it is primary); none without any.
std::optional<Monitor> primary_monitor(WindowService&);

} // namespace zephrin::shell
