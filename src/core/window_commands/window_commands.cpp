/*
 * Answers the interface's window and app-icon commands. Handlers take their arguments, the
 * application and the calling window from the Arguments object and return JSON or an error; icon
 * and theme commands give fixed answers. The obstruction command measures the caller's window and
 * leaves the arithmetic to a function that needs no window. Nothing here keeps state between
 * calls, and the commands become reachable once they are bound.
 */
#include "core/window_commands/window_commands.h"

#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include <algorithm>

namespace zephrin::window_commands {

namespace {

    // The only application icon on this platform.
    constexpr std::string_view DEFAULT_ICON = "default";

    using shell::Arguments;
    using shell::CommandResult;

    CommandResult supports_alternate_icons(Arguments&) { return Json(false); }

    CommandResult get_current_app_icon(Arguments&) { return Json(DEFAULT_ICON); }

    // Icons and themes are only answered here: the platform has nothing to switch.
    CommandResult set_app_icon(Arguments&) { return Json(); }

    CommandResult set_window_theme(Arguments&) { return Json(); }

    CommandResult set_window_theme_color(Arguments&) { return Json(); }

    CommandResult window_bottom_obstruction(Arguments& arguments)
    {
        // Measured for the window that sent the command, so two windows can get different answers.
        auto geometry = arguments.app().screen_geometry(arguments.caller().label);
        if (!geometry)
            return std::unexpected(std::move(geometry.error()));
        return Json(bottom_obstruction(*geometry));
    }

    // Waits for the outcome of showing, so a failure reaches the caller, unlike in
    // raise_window_to_front().
    CommandResult show_main_window(Arguments& arguments)
    {
        auto main = arguments.app().window("main");
        if (!main)
            return make_error(std::string("Main window not found"));
        if (auto shown = main->show(); !shown)
            return std::unexpected(std::move(shown.error()));
        return Json();
    }

    CommandResult raise_window_to_front(Arguments& arguments)
    {
        std::string const& label = arguments.text("label");
        shell::App& app = arguments.app();
        auto window = app.window(label);
        // Checked before the task is posted, since the answer is given before the task runs and
        // could not report it.
        if (!window)
            return make_error("window " + label + " not found");
        // Answered as soon as the task is handed over; show and focus follow in order.
        app.post_to_ui([window = *window]() mutable {
            (void)window.show();
            (void)window.set_focus();
        });
        return Json();
    }

} // namespace

// Works from bottom edges in one coordinate space, with y growing downward. With a client bottom
// of 1080 and a work area ending at 1040 the result is 40; a bottom auto-hide panel whose top is
// at 1030 raises it to 50.
int bottom_obstruction(shell::ScreenGeometry const& geometry)
{
    if (!geometry.client_bottom)
        return 0;
    int bottom = *geometry.client_bottom;
    int result = 0;
    // A window that ends above the work area's bottom gives a negative difference, which becomes
    // 0. An unknown work area also leaves 0.
    if (geometry.work_area_bottom)
        result = std::max(0, bottom - *geometry.work_area_bottom);
    // The larger value is taken, not the sum, because both are counted up from the same edge and
    // overlap. Panels at other edges do not cover the bottom.
    if (geometry.auto_hide_panel && geometry.auto_hide_panel->edge == shell::ScreenGeometry::Edge::Bottom)
        result = std::max(result, bottom - geometry.auto_hide_panel->top);
    return result;
}

// The bound texts are the names callers use, so a handler can be renamed without changing its
// command.
void bind_window_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("supports_alternate_icons", supports_alternate_icons));
    MUST(dispatcher.bind("get_current_app_icon", get_current_app_icon));
    MUST(dispatcher.bind("set_app_icon", set_app_icon));
    MUST(dispatcher.bind("set_window_theme", set_window_theme));
    MUST(dispatcher.bind("set_window_theme_color", set_window_theme_color));
    MUST(dispatcher.bind("window_bottom_obstruction", window_bottom_obstruction));
    MUST(dispatcher.bind("show_main_window", show_main_window));
    MUST(dispatcher.bind("raise_window_to_front", raise_window_to_front));
}

} // namespace zephrin::window_commands
