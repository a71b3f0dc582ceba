#include "bridge/bridge_commands.h"

#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include <nlohmann/json.hpp>

namespace zephrin::bridge {

namespace {

    shell::CommandResult greet(shell::Arguments& arguments)
    {
        // Joined in place: formatting would hold the name twice more on its way into the
        // answer, and the answer converted from another JSON type once more.
        std::string const& name = arguments.text("name");
        constexpr std::string_view BEFORE = "Hello, ";
        constexpr std::string_view AFTER = "! You've been greeted from the native side.";
        std::string text;
        text.reserve(BEFORE.size() + name.size() + AFTER.size());
        text.append(BEFORE).append(name).append(AFTER);
        return OrderedJson(std::move(text));
    }

    // The calling window's developer tools, where the backend has them (the desktop
    // backend in a debug build); elsewhere the request is accepted and ignored, as where
    // a web view has none.
    shell::CommandResult open_devtools(shell::Arguments& arguments)
    {
        (void)shell::Window(arguments.app(), arguments.caller().label).open_devtools();
        return Json();
    }

    // The interface asks before it offers pasting; the answer is always yes, whatever the
    // payload, and the paste itself reports whether it reached a field.
    shell::CommandResult can_paste_into_focused_field(shell::Arguments&) { return Json(true); }

} // namespace

void bind_bridge_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("greet", greet));
    MUST(dispatcher.bind("open_devtools", open_devtools));
    MUST(dispatcher.bind("can_paste_into_focused_field", can_paste_into_focused_field));
}

void add_command_table_control(shell::App& app, shell::CommandSet const& dispatcher)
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
