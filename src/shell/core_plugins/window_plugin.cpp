/*
 * Lets pages create, inspect and control windows, and reports each window's web view. Most
 * commands go through on_window, which picks the label, looks up the window's state and runs the
 * operation only if the window exists. Commands that report state read that looked-up state, while
 * commands that change a window call a Window handle and pass on its error. Both plug-ins share
 * the creation handler, which checks the page's options with window_definition_from before the
 * application makes anything. Neither plug-in stores anything about windows.
 */
#include "shell/core_plugins/window_plugin.h"

#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/core_plugins/event_plugin.h"
#include "shell/messages.h"

#include <fmt/format.h>

namespace zephrin::shell::core_plugins {

// Named rather than anonymous: the core plug-ins share one unity batch.
namespace window_commands {

    // Turns a result without a value into a command's answer: null on success, the same error on
    // failure.
    CommandResult from(ErrorOr<void> result)
    {
        if (!result)
            return std::unexpected(std::move(result.error()));
        return OrderedJson();
    }

    // {"width", "height"}, or the same inside "Logical" or "Physical". With one device
    // pixel per logical pixel on every backend here, both kinds mean the same.
    ErrorOr<std::pair<double, double>> size_argument(Arguments const& arguments)
    {
        // A pointer, so that it can be moved to the inner object without a copy.
        Json const* value = &arguments.json("value");
        if (value->is_object()) {
            // If both kinds are present, "Logical" is used. {"Physical": {"width": 640, "height":
            // 480}} gives 640 by 480, and a bare object has neither key and is read directly.
            for (char const* kind : { "Logical", "Physical" }) {
                if (auto inner = value->find(kind); inner != value->end()) {
                    value = &*inner;
                    break;
                }
            }
        }
        // Also catches a wrapper whose content is not an object, such as {"Logical": 5}. The
        // presence of both members is tested before either is read.
        if (!value->is_object() || !value->contains("width") || !value->contains("height")
            || !(*value)["width"].is_number() || !(*value)["height"].is_number())
            return std::unexpected(arguments.invalid("value", "expected a size with a width and a height"));
        double width = (*value)["width"].get<double>();
        double height = (*value)["height"].get<double>();
        // Written as a negation so that NaN fails as well as zero and negative numbers.
        if (!(width > 0) || !(height > 0))
            return std::unexpected(arguments.invalid("value", "a size is positive"));
        return std::pair { width, height };
    }

    // Shared by the inner, outer and web view sizes, which are therefore equal for a given state.
    OrderedJson size_json(WindowState const& state)
    {
        return OrderedJson { { "width", state.width }, { "height", state.height } };
    }

    OrderedJson position_json(WindowState const& state) { return OrderedJson { { "x", state.x }, { "y", state.y } }; }

    bool is_valid_label(std::string_view label)
    {
        // Labels and event names share one alphabet.
        return is_valid_event_name(label);
    }

    // Bound as "create" in one group and "create_webview_window" in the other, so both take the
    // same options.
    CommandResult create_from_options(Arguments& arguments)
    {
        // A definition error is reported against the "options" argument, while an error from
        // making the window is passed on as it is.
        auto definition = window_definition_from(arguments.json("options"));
        if (!definition)
            return std::unexpected(arguments.invalid("options", definition.error().message));
        if (auto made = arguments.app().create_window(*definition); !made)
            return std::unexpected(std::move(made.error()));
        return OrderedJson();
    }

    // A body over the window the "label" argument names, or the calling page's own.
    template<typename Operation> auto on_window(Operation operation)
    {
        // The operation is copied into the handler, which lives on after on_window has returned.
        return [operation](Arguments& arguments) -> CommandResult {
            // The caller's label stands in only when the argument is absent; a given label is
            // looked up as it is.
            std::string label = arguments.optional_text("label").value_or(arguments.caller().label);
            // The operation gets the state as it was before it ran, so one that changes the window
            // does not see the change in it.
            auto state = arguments.app().window_state(label);
            if (!state)
                return make_error(messages::window_not_found(label));
            return operation(arguments, Window(arguments.app(), label), *state);
        };
    }

    using namespace params;

    constexpr Param CREATE[] = { any_json("options") };
    constexpr Param LABEL[] = { optional_text("label") };
    // The size is checked by the body, whose texts name a size.
    constexpr Param SET_SIZE[] = { optional_text("label"), optional_any_json("value") };

    constexpr CommandSpec WINDOW_COMMANDS[] = {
        { "close", LABEL, Mode::Sync, Owner::AppShell },
        { "create", CREATE, Mode::Sync, Owner::AppShell },
        { "get_all_windows", {}, Mode::Sync, Owner::AppShell },
        { "hide", LABEL, Mode::Sync, Owner::AppShell },
        { "inner_position", LABEL, Mode::Sync, Owner::AppShell },
        { "inner_size", LABEL, Mode::Sync, Owner::AppShell },
        { "is_decorated", LABEL, Mode::Sync, Owner::AppShell },
        { "is_focused", LABEL, Mode::Sync, Owner::AppShell },
        { "is_fullscreen", LABEL, Mode::Sync, Owner::AppShell },
        { "is_maximized", LABEL, Mode::Sync, Owner::AppShell },
        { "is_minimized", LABEL, Mode::Sync, Owner::AppShell },
        { "is_visible", LABEL, Mode::Sync, Owner::AppShell },
        { "minimize", LABEL, Mode::Sync, Owner::AppShell },
        { "outer_position", LABEL, Mode::Sync, Owner::AppShell },
        { "outer_size", LABEL, Mode::Sync, Owner::AppShell },
        { "scale_factor", LABEL, Mode::Sync, Owner::AppShell },
        { "set_focus", LABEL, Mode::Sync, Owner::AppShell },
        { "set_size", SET_SIZE, Mode::Sync, Owner::AppShell },
        { "show", LABEL, Mode::Sync, Owner::AppShell },
        { "title", LABEL, Mode::Sync, Owner::AppShell },
        { "unminimize", LABEL, Mode::Sync, Owner::AppShell },
    };

    constexpr CommandSpec WEBVIEW_COMMANDS[] = {
        { "create_webview_window", CREATE, Mode::Sync, Owner::AppShell },
        { "get_all_webviews", {}, Mode::Sync, Owner::AppShell },
        { "webview_position", LABEL, Mode::Sync, Owner::AppShell },
        { "webview_size", LABEL, Mode::Sync, Owner::AppShell },
    };

} // namespace window_commands

// Builds a definition from a page's options. The label is required, so the default "main" is never
// used here. The other options read here may be absent or null and then keep the struct's
// defaults: {"label": "a"} gives a window of 800 by 600. Keys that are not read, such as "create",
// are ignored without an error.
ErrorOr<WindowDefinition> window_definition_from(Json const& options)
{
    if (!options.is_object())
        return make_error("expected an object of window options");
    WindowDefinition definition;
    auto label = options.find("label");
    if (label == options.end() || !label->is_string() || !window_commands::is_valid_label(label->get<std::string>()))
        return make_error("a window label contains only letters, digits, \"-\", \"/\", \":\" and \"_\"");
    definition.label = label->get<std::string>();
    // One reader for all field types: T is deduced from the field passed in, and that type selects
    // the check. The field is written only after its check has passed.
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
            // This branch is for the numeric fields, width and height. Zero is refused, and the
            // type is tested first so that only a number is converted.
            if (!found->is_number() || !(found->get<double>() > 0))
                return make_error(fmt::format("`{}` is a positive number", key));
        }
        field = found->get<T>();
        return {};
    };
    // All the reads run, in this order, before the first result is looked at. If several options
    // are bad, the error names the earliest in the list. The fields already written do no harm,
    // because the definition is then dropped.
    for (auto result : { read("url", definition.url), read("title", definition.title), read("width", definition.width),
             read("height", definition.height), read("visible", definition.visible), read("focus", definition.focus),
             read("decorations", definition.decorations), read("transparent", definition.transparent),
             read("shadow", definition.shadow), read("resizable", definition.resizable) }) {
        if (!result)
            return std::unexpected(result.error());
    }
    return definition;
}

// Gives each row of the window table its handler under the same name. The handlers do not capture
// the plug-in; they reach windows through the arguments of the call.
WindowPlugin::WindowPlugin()
    : m_commands(window_commands::WINDOW_COMMANDS)
{
    using namespace window_commands;
    MUST(m_commands.bind("create", create_from_options));
    MUST(m_commands.bind("get_all_windows",
        [](Arguments& arguments) -> CommandResult { return OrderedJson(arguments.app().window_labels()); }));
    MUST(m_commands.bind(
        "show", on_window([](Arguments&, Window window, WindowState const&) { return from(window.show()); })));
    MUST(m_commands.bind(
        "hide", on_window([](Arguments&, Window window, WindowState const&) { return from(window.hide()); })));
    MUST(m_commands.bind(
        "minimize", on_window([](Arguments&, Window window, WindowState const&) { return from(window.minimize()); })));
    MUST(m_commands.bind("unminimize",
        on_window([](Arguments&, Window window, WindowState const&) { return from(window.unminimize()); })));
    MUST(m_commands.bind("set_focus",
        on_window([](Arguments&, Window window, WindowState const&) { return from(window.set_focus()); })));
    // The window is looked up before the size is checked, so a call with an unknown label and a
    // bad size reports the label.
    MUST(m_commands.bind("set_size", on_window([](Arguments& arguments, Window window, WindowState const&) {
        auto size = size_argument(arguments);
        if (!size)
            return CommandResult(std::unexpected(size.error()));
        return from(window.set_size(size->first, size->second));
    })));
    MUST(m_commands.bind("close", on_window([](Arguments& arguments, Window window, WindowState const&) {
        // A close request, which the window-event handlers may turn into hiding.
        arguments.app().handle_close_request(window.label());
        // The answer is null whether or not the window goes away, so a page cannot take it as
        // proof of closing.
        return CommandResult(OrderedJson());
    })));
    // Turns a function from state to JSON into a full handler. The label choice and the error for
    // an unknown window still come from on_window.
    auto state_value = [](auto read) {
        return on_window([read](Arguments&, Window, WindowState const& state) { return CommandResult(read(state)); });
    };
    MUST(m_commands.bind("title", state_value([](WindowState const& state) { return OrderedJson(state.title); })));
    MUST(m_commands.bind(
        "is_visible", state_value([](WindowState const& state) { return OrderedJson(state.visible); })));
    MUST(m_commands.bind(
        "is_focused", state_value([](WindowState const& state) { return OrderedJson(state.focused); })));
    MUST(m_commands.bind(
        "is_minimized", state_value([](WindowState const& state) { return OrderedJson(state.minimized); })));
    MUST(m_commands.bind(
        "is_maximized", state_value([](WindowState const& state) { return OrderedJson(state.maximized); })));
    MUST(m_commands.bind(
        "is_fullscreen", state_value([](WindowState const& state) { return OrderedJson(state.fullscreen); })));
    MUST(m_commands.bind(
        "is_decorated", state_value([](WindowState const& state) { return OrderedJson(state.decorations); })));
    // Inner and outer measures come from the same state fields, so no frame size is added to the
    // outer ones.
    MUST(m_commands.bind("inner_size", state_value(size_json)));
    MUST(m_commands.bind("outer_size", state_value(size_json)));
    MUST(m_commands.bind("inner_position", state_value(position_json)));
    MUST(m_commands.bind("outer_position", state_value(position_json)));
    // Agrees with size_argument, which treats logical and physical sizes alike; a different factor
    // here would need a conversion there.
    MUST(m_commands.bind("scale_factor", state_value([](WindowState const&) { return OrderedJson(1.0); })));
}

WebviewPlugin::WebviewPlugin()
    : m_commands(window_commands::WEBVIEW_COMMANDS)
{
    using namespace window_commands;
    MUST(m_commands.bind("create_webview_window", create_from_options));
    MUST(m_commands.bind("get_all_webviews", [](Arguments& arguments) -> CommandResult {
        // Started as an array so that having no windows gives an empty list, not null.
        OrderedJson list = OrderedJson::array();
        // Each window has one web view under the same label, so window "main" is listed with
        // "main" for both keys.
        for (auto const& label : arguments.app().window_labels())
            list.push_back(OrderedJson { { "label", label }, { "windowLabel", label } });
        return list;
    }));
    // The web view fills its window.
    MUST(m_commands.bind("webview_size",
        on_window([](Arguments&, Window, WindowState const& state) { return CommandResult(size_json(state)); })));
    // The position is relative to the window, so it is the origin wherever the window stands. The
    // lookup still runs, and an unknown label is an error.
    MUST(m_commands.bind("webview_position", on_window([](Arguments&, Window, WindowState const&) {
        return CommandResult(OrderedJson { { "x", 0 }, { "y", 0 } });
    })));
}

} // namespace zephrin::shell::core_plugins
