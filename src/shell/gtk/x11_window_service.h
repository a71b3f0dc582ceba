#pragma once

#include "shell/window_service.h"

#include <map>
#include <memory>
#include <mutex>

typedef struct _XDisplay Display;

namespace zephrin::shell::gtk {

class GtkBackend;

// The window service of the desktop backend on X11: GDK for monitors and our own
// windows, Xlib for the focused window, passive key grabs on the root window for the
// shortcuts, XTest for the paste keystroke and a copy of the root window for the
// screen. Sizes and positions given in physical pixels are turned into GDK's units by
// each window's scale factor.
//
// Everything but pointer() runs on the UI thread. pointer() asks the X server over a
// connection of its own, so the tracker never waits for the UI thread.
class X11WindowService final : public WindowService {
public:
    explicit X11WindowService(GtkBackend&);
    ~X11WindowService() override;

    std::vector<Monitor> monitors() override;
    std::optional<Monitor> monitor_of(std::string_view label) override;
    ErrorOr<void> set_floating_style(std::string_view label, FloatingStyle) override;
    ErrorOr<void> set_window_size(std::string_view label, uint32_t width, uint32_t height) override;
    ErrorOr<void> set_window_position(std::string_view label, int32_t x, int32_t y) override;
    std::optional<ScreenRect> window_rect(std::string_view label) override;
    ErrorOr<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
    ErrorOr<void> watch_window(std::string_view label, WindowWatch) override;
    PointerSample pointer() override;
    DesktopWindow foreground_window() override;
    bool window_exists(DesktopWindow) override;
    bool set_foreground_window(DesktopWindow) override;
    bool paste_into_focus() override;
    ErrorOr<uint64_t> register_shortcut(Accelerator const&, std::function<void(KeyState)> handler) override;
    void unregister_shortcut(uint64_t id) override;
    ErrorOr<void> capture_primary_screen(std::filesystem::path const& path) override;

    // The key filter; UI thread.
    bool handle_key(unsigned keycode, unsigned state, bool pressed);

private:
    struct Grab {
        unsigned keycode = 0;
        unsigned modifiers = 0;
        std::function<void(KeyState)> handler;
    };

    GtkBackend& m_backend;
    std::mutex m_pointer_mutex;
    Display* m_pointer_display = nullptr;
    std::map<uint64_t, Grab> m_grabs;
    // Connected to the native window's signals; they live as long as this service, so
    // the window may go first.
    std::map<std::string, std::unique_ptr<WindowWatch>, std::less<>> m_watches;
    uint64_t m_next_grab = 1;
    bool m_filter_installed = false;
};

} // namespace zephrin::shell::gtk
