/*
 * Turns test control lines into calls on the app or into plain values, and shell results back into
 * JSON. The functions share no state and do not call one another, so they can be used in any
 * order.
 */
#include "shell/headless/harness_controls.h"

#include "base/text/base64.h"

#include <nlohmann/json.hpp>

namespace zephrin::shell {

// A handled control gives a JSON null inside the optional, so callers must test the optional
// itself, not the JSON, to tell it from an unknown name.
std::optional<Json> answer_shared_control(App& app, std::string_view name, Json const& line)
{
    if (name == "exit") {
        // Stays empty when "code" is missing or not an integer: 3 is passed on, "3" or 3.5 is not.
        std::optional<int> code;
        if (line.contains("code") && line["code"].is_number_integer())
            code = line["code"].get<int>();
        app.request_exit(code);
        return Json();
    }
    if (name == "close") {
        // The default covers only a missing label; one that is not a string makes value() throw.
        app.handle_close_request(line.value("label", "main"));
        return Json();
    }
    if (name == "emit") {
        // A page emits an application event, as the interface's event API would.
        app.emit(line.value("event", ""), line.value("payload", Json()));
        return Json();
    }
    return std::nullopt;
}

Json window_state_answer(std::optional<WindowState> const& state)
{
    Json result = Json::object();
    result["exists"] = state.has_value();
    if (!state)
        return result;
    result["visible"] = state->visible;
    result["focused"] = state->focused;
    result["minimized"] = state->minimized;
    result["decorations"] = state->decorations;
    result["title"] = state->title;
    result["width"] = state->width;
    result["height"] = state->height;
    result["url"] = state->url;
    result["x"] = state->x;
    result["y"] = state->y;
    result["maximized"] = state->maximized;
    result["fullscreen"] = state->fullscreen;
    // The key is present even without arguments, as null.
    result["browser_args"] = state->browser_args ? Json(*state->browser_args) : Json();
    return result;
}

ServeControl serve_control_of(Json const& line)
{
    ServeControl control { line.value("path", ""), std::nullopt };
    // A range that is not a string counts as none.
    if (auto found = line.find("range"); found != line.end() && found->is_string())
        control.range = found->get<std::string>();
    return control;
}

OrderedJson served_answer(AssetResponse const& response)
{
    OrderedJson result = OrderedJson::object();
    result["status"] = response.status;
    OrderedJson headers = OrderedJson::object();
    // Should a name repeat, its later value replaces the earlier one.
    for (auto const& [name, value] : response.headers)
        headers[name] = value;
    result["headers"] = std::move(headers);
    result["body_base64"] = base64_encode(response.body);
    return result;
}

} // namespace zephrin::shell
