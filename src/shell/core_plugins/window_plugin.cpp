#include "shell/core_plugins/window_plugin.h"

#include "shell/app.h"
#include "shell/argument_reader.h"
#include "shell/core_plugins/event_plugin.h"
#include "shell/messages.h"
#include "shell/serve.h"

#include <fmt/format.h>

namespace zephrin::shell::core_plugins {

namespace {

    CommandResult from(ErrorOr<void> result)
    {
        if (!result)
            return std::unexpected(std::move(result.error()));
        return Json();
    }

    ErrorOr<std::string> target_label(ArgumentReader const& arguments, InvokeCall const& call)
    {
        auto label = arguments.optional_text("label");
        if (!label)
            return std::unexpected(label.error());
        return label->value_or(call.caller.label);
    }

    // {"width", "height"}, or the same inside "Logical" or "Physical". With one device
    // pixel per logical pixel on every backend here, both kinds mean the same.
    ErrorOr<std::pair<double, double>> size_argument(ArgumentReader const& arguments)
    {
        Json const* value = arguments.find("value");
        if (value && value->is_object()) {
            for (char const* kind : { "Logical", "Physical" }) {
                if (auto inner = value->find(kind); inner != value->end()) {
                    value = &*inner;
                    break;
                }
            }
        }
        if (!value || !value->is_object() || !(*value)["width"].is_number() || !(*value)["height"].is_number())
            return std::unexpected(arguments.invalid("value", "expected a size with a width and a height"));
        double width = (*value)["width"].get<double>();
        double height = (*value)["height"].get<double>();
        if (!(width > 0) || !(height > 0))
            return std::unexpected(arguments.invalid("value", "a size is positive"));
        return std::pair { width, height };
    }

    Json size_json(WindowState const& state) { return Json { { "width", state.width }, { "height", state.height } }; }

    Json position_json(WindowState const& state) { return Json { { "x", state.x }, { "y", state.y } }; }

    bool is_valid_label(std::string_view label)
    {
        // Labels and event names share one alphabet.
        return is_valid_event_name(label);
    }

    CommandResult create_from_options(App& app, ArgumentReader const& arguments)
    {
        auto options = arguments.json("options");
        if (!options)
            return std::unexpected(options.error());
        auto definition = window_definition_from(*options);
        if (!definition)
            return std::unexpected(arguments.invalid("options", definition.error().message));
        if (auto made = app.create_window(*definition); !made)
            return std::unexpected(std::move(made.error()));
        return Json();
    }

} // namespace

ErrorOr<WindowDefinition> window_definition_from(Json const& options)
{
    if (!options.is_object())
        return make_error("expected an object of window options");
    WindowDefinition definition;
    auto label = options.find("label");
    if (label == options.end() || !label->is_string() || !is_valid_label(label->get<std::string>()))
        return make_error("a window label contains only letters, digits, \"-\", \"/\", \":\" and \"_\"");
    definition.label = label->get<std::string>();
    auto read = [&]<typename T>(char const* key, T& field) -> ErrorOr<void> {
        auto found = options.find(key);
        if (found == options.end() || found->is_null())
            return {};
        if constexpr (std::is_same_v<T, std::string>) {
            if (!found->is_string())
                return make_error(fmt::format("`{}` is a string", key));
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!found->is_boolean())
                return make_error(fmt::format("`{}` is a boolean", key));
        } else {
            if (!found->is_number() || !(found->get<double>() > 0))
                return make_error(fmt::format("`{}` is a positive number", key));
        }
        field = found->get<T>();
        return {};
    };
    for (auto result : { read("url", definition.url), read("title", definition.title), read("width", definition.width),
             read("height", definition.height), read("visible", definition.visible), read("focus", definition.focus),
             read("decorations", definition.decorations), read("transparent", definition.transparent),
             read("shadow", definition.shadow), read("resizable", definition.resizable) }) {
        if (!result)
            return std::unexpected(result.error());
    }
    return definition;
}

bool WindowPlugin::invoke(std::string_view command, InvokeCall& call)
{
    App& app = *call.app;
    ArgumentReader arguments(call);
    auto run = [&]() -> std::optional<CommandResult> {
        if (command == "create")
            return create_from_options(app, arguments);
        if (command == "get_all_windows")
            return Json(app.window_labels());

        constexpr std::string_view OPERATIONS[] = { "show", "hide", "minimize", "unminimize", "set_focus", "set_size",
            "close", "title", "is_visible", "is_focused", "is_minimized", "is_maximized", "is_fullscreen",
            "is_decorated", "inner_size", "outer_size", "inner_position", "outer_position", "scale_factor" };
        if (std::ranges::find(OPERATIONS, command) == std::end(OPERATIONS))
            return std::nullopt;
        auto label = target_label(arguments, call);
        if (!label)
            return std::unexpected(label.error());
        auto state = app.window_state(*label);
        if (!state)
            return make_error(messages::window_not_found(*label));
        Window window(app, *label);

        if (command == "show")
            return from(window.show());
        if (command == "hide")
            return from(window.hide());
        if (command == "minimize")
            return from(window.minimize());
        if (command == "unminimize")
            return from(window.unminimize());
        if (command == "set_focus")
            return from(window.set_focus());
        if (command == "set_size") {
            auto size = size_argument(arguments);
            if (!size)
                return std::unexpected(size.error());
            return from(window.set_size(size->first, size->second));
        }
        if (command == "close") {
            // A close request, which the window-event handlers may turn into hiding.
            app.handle_close_request(*label);
            return Json();
        }
        if (command == "title")
            return Json(state->title);
        if (command == "is_visible")
            return Json(state->visible);
        if (command == "is_focused")
            return Json(state->focused);
        if (command == "is_minimized")
            return Json(state->minimized);
        if (command == "is_maximized")
            return Json(state->maximized);
        if (command == "is_fullscreen")
            return Json(state->fullscreen);
        if (command == "is_decorated")
            return Json(state->decorations);
        if (command == "inner_size" || command == "outer_size")
            return size_json(*state);
        if (command == "inner_position" || command == "outer_position")
            return position_json(*state);
        if (command == "scale_factor")
            return Json(1.0);
        return std::nullopt;
    };
    return serve_if_known(call, run);
}

bool WebviewPlugin::invoke(std::string_view command, InvokeCall& call)
{
    App& app = *call.app;
    ArgumentReader arguments(call);
    auto run = [&]() -> std::optional<CommandResult> {
        if (command == "create_webview_window")
            return create_from_options(app, arguments);
        if (command == "get_all_webviews") {
            Json list = Json::array();
            for (auto const& label : app.window_labels())
                list.push_back(Json { { "label", label }, { "windowLabel", label } });
            return list;
        }
        if (command == "webview_size" || command == "webview_position") {
            auto label = target_label(arguments, call);
            if (!label)
                return std::unexpected(label.error());
            auto state = app.window_state(*label);
            if (!state)
                return make_error(messages::window_not_found(*label));
            // The web view fills its window.
            if (command == "webview_size")
                return size_json(*state);
            return Json { { "x", 0 }, { "y", 0 } };
        }
        return std::nullopt;
    };
    return serve_if_known(call, run);
}

} // namespace zephrin::shell::core_plugins
