#pragma once

#include "base/json/json.h"
#include "shell/window_service.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace zephrin::shell {

// The desktop of the harness, as the harness scripts it. Nothing is measured: windows
// are where the program last put them, the pointer is where the harness says, and a
// shortcut fires when the harness presses it. Harness controls, registered when the
// service is made:
//   "monitors" {monitors?}     sets the monitors when given, each {x, y, width, height,
//                              work_area?: {x, y, width, height}, scale?, primary?},
//                              and answers them; one 1920 x 1080 monitor at scale 1
//                              with a 40-pixel panel at the bottom until then;
//   "cursor" {x?, y?, button?} moves the pointer and sets the left button; answers it;
//   "foreground" {label?}      the focused window of the desktop: a label (any program's
//                              window) or null for none; answers {label};
//   "window_frame" {label, x?, y?, width?, height?}
//                              moves a window of ours as the user would; answers
//                              {rect, ignore_cursor_events, style} for it;
//   "shortcut" {accelerator, state?}
//                              presses ("pressed", the default) or releases the keys;
//                              answers {fired} (whether a shortcut took them);
//   "shortcuts"                the accelerators registered now, in canonical form;
//   "refuse_shortcut" {accelerator, refuse?}
//                              makes the desktop refuse (or again accept) that key
//                              combination, as when another program holds it;
//   "window_event" {label, event}
//                              a window of ours loses the focus ("focus_lost") or
//                              moves to a monitor of another scale ("scale_changed");
//   "pastes"                   how many pastes were typed;
//   "capture" {fail?}          a capture writes a fixed picture, or fails with `fail`.
// Thread-safe.
class HeadlessWindowService final : public WindowService {
public:
    explicit HeadlessWindowService(App&);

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

    void register_controls();

private:
    void register_desktop_controls();
    void register_shortcut_controls();
    void register_window_event_controls();

    struct WindowRecord {
        ScreenRect rect;
        bool placed = false;
        bool ignore_cursor_events = false;
        std::optional<FloatingStyle> style;
    };
    struct Shortcut {
        Accelerator accelerator;
        std::function<void(KeyState)> handler;
    };
    DesktopWindow window_id(std::string const& label);
    // Runs `change` on the record of an open window under the lock; "window not found"
    // for a label with no window.
    template<typename Change> ErrorOr<void> change_record(std::string_view label, Change);

    App& m_app;
    std::mutex m_mutex;
    std::vector<Monitor> m_monitors;
    std::map<std::string, WindowRecord, std::less<>> m_windows;
    std::map<std::string, WindowWatch, std::less<>> m_watches;
    PointerSample m_pointer;
    // Desktop windows by id; an id stays valid once given.
    std::map<DesktopWindow, std::string> m_desktop_windows;
    DesktopWindow m_foreground = 0;
    std::map<uint64_t, Shortcut> m_shortcuts;
    std::set<std::string> m_refused;
    uint64_t m_next_shortcut = 1;
    uint64_t m_pastes = 0;
    std::optional<std::string> m_capture_failure;
};

// The application's headless window service, made on first use and kept as managed state.
HeadlessWindowService& headless_window_service(App&);

} // namespace zephrin::shell
