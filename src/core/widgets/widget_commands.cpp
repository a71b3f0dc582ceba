/*
 * Implements the interface's commands for the widgets, the panel, the dot, their shortcuts and
 * screen capture, and starts the widgets. Most handlers read their arguments, pass them to the
 * widgets object or the window service of the App, and answer null or one JSON value.
 * bind_widget_commands ties the handlers to their command names, some of which share a handler.
 * The screenshot is the one command that runs as a coroutine, moving between the UI thread and the
 * blocking pool. start_widgets sets the edition flag first, then makes the windows and registers
 * the default shortcuts.
 */
#include "core/widgets/widget_commands.h"

#include "base/async/task.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/text/base64.h"
#include "core/tray/route_handover.h"
#include "core/widgets/shortcuts.h"
#include "core/widgets/widgets.h"
#include "records/desktop.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/serve.h"
#include "shell/window_service.h"

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::widgets {

namespace {

    using shell::Arguments;
    using shell::CommandResult;

    // How long a capture waits for the widget windows to leave the screen.
    constexpr std::chrono::milliseconds CAPTURE_HIDE_DELAY { 150 };
    // A lossless picture of the largest screens stays well below this.
    constexpr uint64_t SCREENSHOT_FILE_LIMIT = 256 * 1024 * 1024;

    // JSON has no notation for infinity or NaN, so such a value is sent as null.
    OrderedJson finite_or_null(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(); }

    // The value must already have the shape of T: the result is unwrapped here instead of being
    // passed back as a command error.
    template<typename T> T read_record(Json const& value) { return MUST(json::read_value<T>(value)); }

    CommandResult set_display_mode(Arguments& arguments)
    {
        widgets(arguments.app()).set_display_mode(arguments.text("mode"));
        return OrderedJson();
    }

    CommandResult show_companion(Arguments& arguments)
    {
        widgets(arguments.app()).show_companion();
        return OrderedJson();
    }

    CommandResult hide_companion(Arguments& arguments)
    {
        widgets(arguments.app()).hide_companion();
        return OrderedJson();
    }

    CommandResult place_recorder_pill(Arguments& arguments)
    {
        widgets(arguments.app()).place_recorder_pill(arguments.number("width"), arguments.number("height"));
        return OrderedJson();
    }

    // The hit areas of the recorder have no use on this desktop.
    CommandResult nothing(Arguments&) { return OrderedJson(); }

    // Answers null when there is no frame, and otherwise x, y, width and height in that order. A
    // value that is not finite becomes null in its own place, so the array still has four entries.
    CommandResult get_widget_frame(Arguments& arguments)
    {
        auto frame = widgets(arguments.app()).widget_frame();
        if (!frame)
            return OrderedJson();
        return OrderedJson::array({ finite_or_null(frame->x), finite_or_null(frame->y), finite_or_null(frame->width),
            finite_or_null(frame->height) });
    }

    // Nothing is stored here: the avatar text is only sent on as an event, so a window opened
    // later does not learn it from this call.
    CommandResult set_avatar(Arguments& arguments)
    {
        arguments.app().emit("tavini-avatar-changed", OrderedJson(arguments.text("avatar")));
        return OrderedJson();
    }

    CommandResult is_panel_expanded(Arguments& arguments)
    {
        return OrderedJson(widgets(arguments.app()).panel_expanded());
    }

    // Answers once the expansion has been scheduled. The panel shortcut goes through the same
    // scheduling calls, so both routes behave alike.
    CommandResult expand_panel(Arguments& arguments)
    {
        widgets(arguments.app()).schedule_panel_expand();
        return OrderedJson();
    }

    CommandResult collapse_panel(Arguments& arguments)
    {
        widgets(arguments.app()).schedule_panel_collapse();
        return OrderedJson();
    }

    // Turns the JSON into records and leaves the checking to make_zone_set, so the widgets store
    // only its cleaned result. Each call builds a whole new set; nothing is merged with the zones
    // of an earlier call.
    CommandResult set_dot_zones(Arguments& arguments)
    {
        std::vector<records::DotZone> zones;
        for (auto const& zone : arguments.json("zones"))
            zones.push_back(read_record<records::DotZone>(zone));
        std::optional<records::DotBounds> bounds;
        if (Json const& given = arguments.json("bounds"); !given.is_null())
            bounds = read_record<records::DotBounds>(given);
        std::optional<std::vector<records::DotBounds>> surfaces;
        if (Json const& given = arguments.json("surfaces"); !given.is_null()) {
            // Engaging the optional before the loop keeps an empty array apart from null: []
            // reaches make_zone_set as an empty list, null as no list.
            surfaces.emplace();
            for (auto const& surface : given)
                surfaces->push_back(read_record<records::DotBounds>(surface));
        }
        widgets(arguments.app()).store_dot_zones(make_zone_set(zones, bounds, surfaces));
        return OrderedJson();
    }

    CommandResult set_dot_hover(Arguments& arguments)
    {
        widgets(arguments.app()).set_dot_hover(arguments.boolean("hovered"));
        return OrderedJson();
    }

    // Turns the outcome of a shortcut change into a command result: the error with its text for
    // the interface, or null on success.
    CommandResult shortcut_result(ErrorOr<void> updated)
    {
        if (!updated)
            return make_error(std::move(updated.error()));
        return OrderedJson();
    }

    CommandResult set_panel_shortcut(Arguments& arguments)
    {
        return shortcut_result(update_shortcut(
            arguments.app(), ShortcutKind::Panel, arguments.boolean("enabled"), arguments.text("accelerator")));
    }

    CommandResult set_dictation_shortcut(Arguments& arguments)
    {
        return shortcut_result(update_shortcut(
            arguments.app(), ShortcutKind::Dictation, arguments.boolean("enabled"), arguments.text("accelerator")));
    }

    // Answers the route that was waiting for the interface, or null when there is none.
    CommandResult frontend_navigation_ready(Arguments& arguments)
    {
        auto route = tray::route_handover(arguments.app()).take_pending();
        return route ? OrderedJson(*route) : OrderedJson();
    }

    CommandResult paste_into_focused_field(Arguments& arguments)
    {
        return OrderedJson(shell::window_service(arguments.app()).paste_into_focus());
    }

    CommandResult always_true(Arguments&) { return OrderedJson(true); }

    CommandResult get_cursor_position(Arguments& arguments)
    {
        shell::PointerSample pointer = shell::window_service(arguments.app()).pointer();
        return OrderedJson::array({ pointer.x, pointer.y });
    }

    CommandResult get_notch_height(Arguments&) { return OrderedJson(0.0); }

    // A private folder for the picture: a name in the shared temporary folder could be
    // taken over by another user before the picture is written.
    CommandResult take_capture(shell::App& app)
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // folder's path can be read from pattern only after the call. The folder it makes is open
        // to its owner alone.
        std::string pattern = (paths::temp_dir() / "zephrin-capture-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return make_error(Error::from_errno("Failed to run screenshot", errno));
        std::filesystem::path folder = pattern;
        auto millis
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        // A system clock set before 1970 gives a negative count, which is written as 0 to keep a
        // minus sign out of the name.
        std::filesystem::path file = folder / fmt::format("tavini-screenshot-{}.png", millis < 0 ? 0 : millis);
        // Removes the folder and the picture on every return below, failures included. The
        // overload with an error code is used because an exception leaving a destructor would end
        // the program.
        struct RemoveFolder {
            std::filesystem::path path;
            ~RemoveFolder()
            {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        } remove { folder };

        // The window service is used on the UI thread while this function runs on the blocking
        // pool. The result is needed here before going on, so the locals captured by reference are
        // still alive during the capture.
        auto captured = app.run_on_ui([&] { return shell::window_service(app).capture_primary_screen(file); });
        if (!captured)
            return make_error(captured.error().with_context("Screenshot failed: "));
        // With the error code, a failed lookup gives false instead of throwing, and so ends in the
        // same message as a missing file.
        std::error_code error;
        if (!std::filesystem::exists(file, error))
            return make_error("Screenshot file was not created");
        auto bytes = read_file_at_most(file, SCREENSHOT_FILE_LIMIT);
        if (!bytes)
            return make_error(Error::from_errno("Failed to read screenshot", bytes.error().os_error));
        // The picture travels as text inside JSON. Base64 makes four characters of every three
        // bytes, so a file of 3,000,000 bytes becomes 4,000,000 characters.
        return OrderedJson(base64_encode(*bytes));
    }

    // The picture is taken once the widget windows have had time to leave the screen,
    // on the blocking pool (a temporary folder, the file read back); no thread waits
    // out the delay.
    Task<CommandResult> capture_screenshot(Arguments& arguments)
    {
        // The App is taken from the arguments up front, so the lambdas that run later refer to it
        // and not to the arguments.
        shell::App& app = arguments.app();
        // Hiding is only posted, not waited for. The delay that follows has to cover both the
        // posted call and the time the windows take to vanish from the screen.
        app.post_to_ui([&app] { widgets(app).hide_widget_windows(); });
        (void)co_await completion_of<bool>(
            [&](std::function<void(bool)> done) { widgets(app).after(CAPTURE_HIDE_DELAY, [done] { done(true); }); });
        auto capture = [&app] { return take_capture(app); };
        co_return co_await on_blocking_pool(app.runtime(), capture);
    }

} // namespace

// Handlers for features this desktop lacks are still bound, so the interface gets a plain null,
// true or 0 instead of an unknown command.
void bind_widget_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("set_tavini_display_mode", set_display_mode));
    MUST(dispatcher.bind("show_companion", show_companion));
    MUST(dispatcher.bind("hide_companion", hide_companion));
    MUST(dispatcher.bind("place_recorder_pill", place_recorder_pill));
    MUST(dispatcher.bind("set_recorder_hit_areas", nothing));
    MUST(dispatcher.bind("get_widget_frame", get_widget_frame));
    MUST(dispatcher.bind("set_tavini_avatar", set_avatar));
    MUST(dispatcher.bind("is_panel_expanded", is_panel_expanded));
    MUST(dispatcher.bind("expand_widget_panel", expand_panel));
    MUST(dispatcher.bind("expand_dot_panel", expand_panel));
    MUST(dispatcher.bind("collapse_widget_panel", collapse_panel));
    MUST(dispatcher.bind("collapse_to_dot", collapse_panel));
    MUST(dispatcher.bind("set_dot_zones", set_dot_zones));
    MUST(dispatcher.bind("set_dot_hover", set_dot_hover));
    MUST(dispatcher.bind("set_tavini_shortcut", set_panel_shortcut));
    MUST(dispatcher.bind("set_dictation_shortcut", set_dictation_shortcut));
    MUST(dispatcher.bind("frontend_navigation_ready", frontend_navigation_ready));
    // Delivered notifications are not withdrawn on this desktop.
    MUST(dispatcher.bind("clear_notifications", nothing));
    MUST(dispatcher.bind("paste_into_focused_field", paste_into_focused_field));
    MUST(dispatcher.bind("can_paste_into_focused_field", always_true));
    MUST(dispatcher.bind("get_cursor_position", get_cursor_position));
    MUST(dispatcher.bind("get_notch_height", get_notch_height));
    MUST(dispatcher.bind("request_accessibility_trust", always_true));
    MUST(dispatcher.bind("capture_screenshot", capture_screenshot));
}

void start_widgets(shell::App& app, WidgetStartup const& startup)
{
    // This comes before anything else because the flag starts as true: until it is stored, a
    // shortcut command would go through even in an edition without shortcuts.
    set_edition_has_shortcuts(app, startup.shortcuts);
    if (!startup.labels.empty()) {
        auto& all = widgets(app);
        // The windows have to exist before the initial mode is applied to them, and tracking
        // starts last, when both are in place.
        all.create_windows(startup.labels, startup.browser_args);
        all.apply_initial_mode();
        all.start_tracking();
    }
    // The panel's entry is passed as disabled, so its default text is not used and nothing is
    // registered until set_tavini_shortcut enables it. Dictation is registered at once. Calling
    // register_shortcut directly, not update_shortcut, sends no change event during the start-up.
    if (startup.shortcuts) {
        (void)register_shortcut(app, ShortcutKind::Panel, false, std::string(PANEL_SHORTCUT_DEFAULT));
        (void)register_shortcut(app, ShortcutKind::Dictation, true, std::string(DICTATION_SHORTCUT_DEFAULT));
    }
}

} // namespace zephrin::widgets
