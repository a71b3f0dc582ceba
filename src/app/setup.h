#pragma once

#include "base/error.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {
class App;
class CommandSet;
struct SecondStart;
}

namespace zephrin::app {

// How long the main window waits for the interface before it is shown anyway.
inline constexpr std::chrono::seconds MAIN_WINDOW_SHOW_DELAY { 3 };
// How long after the main window is first shown the start-up's deferred work begins, so
// that the window is mapped and painted without sharing the processor with it.
inline constexpr std::chrono::milliseconds AFTER_FIRST_SHOW_DELAY { 500 };

// The deep link the program was started with; managed state, present only when one
// of the start arguments is a deep link, and then the first one.
struct InitialDeepLinkState {
    std::string url;
};

// Shows "main" on the UI thread once `delay` has passed on the application's clock,
// for an interface that never reports ready. The application owns the timer: it is
// cancelled when the application goes first.
void show_main_window_later(shell::App&, std::chrono::milliseconds delay);

// Shows "main" when its interface reports "frontend-ready", and after `delay` for an
// interface that never does. Once the interface has shown the window the delay shows
// it no more, so a window closed to the tray in the meantime stays closed.
// `after_first_show` runs once, on the UI thread, AFTER_FIRST_SHOW_DELAY after the first
// of those shows: for start-up work that the first window need not wait for.
void show_main_window_when_ready(
    shell::App&, std::chrono::milliseconds delay, std::function<void()> after_first_show = {});

// The set-up hook: runs once on the UI thread when the event loop is ready.
ErrorOr<void> setup_app(shell::App&);

// Makes the tray the set-up left owed, once; on the UI thread. Anything that depends on
// whether there is a tray (a window's close, the process flags) calls it first.
void start_tray(shell::App&);

// Whether a start argument is a deep link of `scheme`: it begins with the scheme and
// "://", compared byte for byte.
bool is_deep_link(std::string_view argument, std::string_view scheme);

// Shows, restores and focuses "main", each step's failure ignored.
void focus_main_window(shell::App&);

// A later start of the program, in the running copy: brings "main" to the front and
// sends each deep link of that start to the interface as "deep-link".
void on_deep_link_open(shell::App&, shell::SecondStart const&);

// The desktop entry that makes the program the handler of `scheme` links.
std::string deep_link_desktop_entry(
    std::string_view product_name, std::string_view executable, std::string_view scheme);

// `mimeapps`, the text of a mimeapps.list, with `desktop_id` as the one default
// application of `mime_type` in its "[Default Applications]" group (made at the end
// when there is none); every other line is kept as it was.
std::string with_default_application(
    std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id);

// Registers the program as the handler of `scheme` links for the running user: a
// desktop entry in $XDG_DATA_HOME/applications, made the default in
// $XDG_CONFIG_HOME/mimeapps.list. Does nothing when the last registration wrote the
// same entry for the same scheme (a stamp in the local data folder says so) and the
// entry is still there. Blocks on the disk: call it on the blocking pool.
ErrorOr<void> register_deep_link_scheme(
    std::string_view identifier, std::string_view product_name, std::string_view scheme);

// Binds `get_initial_deep_link`.
void bind_setup_commands(shell::CommandSet&);

} // namespace zephrin::app
