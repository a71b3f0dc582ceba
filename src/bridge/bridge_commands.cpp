#include "bridge/bridge_commands.h"

#include "bridge/dispatcher.h"
#include "shell/app.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::bridge {

namespace {

    CommandResult greet(Arguments& arguments)
    {
        return Json(fmt::format("Hello, {}! You've been greeted from the native side.", arguments.text("name")));
    }

    // The calling window's developer tools, where the backend has them (the desktop
    // backend in a debug build); elsewhere the request is accepted and ignored, as where
    // a web view has none.
    CommandResult open_devtools(Arguments& arguments)
    {
        (void)shell::Window(arguments.app(), arguments.caller().label).open_devtools();
        return Json();
    }

    // The interface asks before it offers pasting; the answer is always yes, whatever the
    // payload, and the paste itself reports whether it reached a field.
    CommandResult can_paste_into_focused_field(Arguments&) { return Json(true); }

} // namespace

void bind_bridge_commands(Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("greet", greet));
    MUST(dispatcher.bind("open_devtools", open_devtools));
    MUST(dispatcher.bind("can_paste_into_focused_field", can_paste_into_focused_field));
}

void add_command_table_control(shell::App& app, Dispatcher const& dispatcher)
{
    app.add_control("command_table", [&dispatcher](Json const& arguments) -> ErrorOr<Json> {
        if (arguments.is_object() && arguments.contains("command")) {
            if (!arguments["command"].is_string())
                return make_error("\"command\" must be a text");
            return Json { { "known", dispatcher.find(arguments["command"].get<std::string>()).has_value() } };
        }
        return dispatcher.describe();
    });
}

} // namespace zephrin::bridge
