#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zephrin::shell {

class App;
class ChannelSink;
class DesktopServices;
class ResponseSink;
class WindowService;
struct WindowState;

// What a window operation asks of the platform.
enum class WindowOp {
    Show,
    Hide,
    Minimize,
    Unminimize,
    Focus,
    SetTitle,
    SetDecorations,
    SetSize,
    // The outer position of the window, state.x and state.y.
    SetPosition,
    // Maximised or not, full screen or not, as the state says.
    SetMaximized,
    SetFullscreen,
    // Opens the web view's developer tools where the build has them; nothing elsewhere.
    OpenDevtools,
    Destroy,
};

// The screen around a window, in physical pixels, y growing downwards. Each part is
// absent when the platform could not measure it.
struct ScreenGeometry {
    enum class Edge {
        Left,
        Top,
        Right,
        Bottom,
    };
    // A desktop panel (taskbar) that hides itself until the pointer reaches its edge.
    struct AutoHidePanel {
        Edge edge = Edge::Bottom;
        // The top of the panel's rectangle when it shows.
        int top = 0;
    };

    // The screen y of the bottom edge of the window's client area.
    std::optional<int> client_bottom;
    // The bottom of the work area of the monitor nearest to the window.
    std::optional<int> work_area_bottom;
    // Present when an auto-hiding panel exists and its place could be read.
    std::optional<AutoHidePanel> auto_hide_panel;
};

// The platform under the shell: an event loop on the UI thread, native windows with
// one web view each, and the delivery of answers, events and channel messages to
// pages. Everything except post() and the sinks is called on the UI thread only.
class Backend {
public:
    virtual ~Backend() = default;

    virtual std::string_view name() const = 0;

    // Runs `task` on the UI thread, after what is queued already. Any thread.
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_ui_thread() const = 0;

    // Runs the event loop until quit(); called once, on the UI thread.
    virtual void run(App&) = 0;
    virtual void quit() = 0;

    virtual ErrorOr<void> create_window(WindowState const&) = 0;
    // Carries out `op` with the state the window should have afterwards.
    virtual ErrorOr<void> apply(WindowOp op, WindowState const& state) = 0;

    virtual void deliver_event(std::string_view window_label, std::string_view event, OrderedJson const& payload) = 0;

    // Any thread.
    virtual std::shared_ptr<ResponseSink> response_sink() = 0;
    virtual std::shared_ptr<ChannelSink> channel_sink() = 0;

    // Whether a tray can be made here.
    virtual bool tray_available() const = 0;

    // Whether handing an address or a file to the desktop starts one of its programs (a
    // browser, a file manager). Where it does not, as under the harness, such requests
    // are recorded for the harness to list instead of being carried out. Any thread.
    virtual bool starts_desktop_programs() const { return false; }

    // Where the window's client area ends on the screen, and what covers the bottom of
    // its monitor. Fails when the platform gives no handle for the window.
    virtual ErrorOr<ScreenGeometry> screen_geometry(std::string_view window_label) const;

    // The tray, notifications, dialogs and application launcher of this desktop, or the
    // harness's scripted ones where the backend has none.
    virtual DesktopServices& desktop_services(App&) = 0;

    // Monitors, window placement, the pointer, shortcuts and synthetic input of this
    // desktop, or the harness's scripted ones where the backend has none.
    virtual WindowService& window_service(App&) = 0;
};

// Runs `task` on the backend's UI thread and waits for its result; at once when called
// there already. Never from a thread that the UI thread itself waits for.
template<typename F> auto run_on_ui(Backend& backend, F task) -> std::invoke_result_t<F>
{
    if (backend.on_ui_thread())
        return task();
    using Result = std::invoke_result_t<F>;
    auto packaged = std::make_shared<std::packaged_task<Result()>>(std::move(task));
    auto future = packaged->get_future();
    backend.post([packaged] { (*packaged)(); });
    return future.get();
}

} // namespace zephrin::shell
