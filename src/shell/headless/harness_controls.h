#pragma once

#include "base/json/json.h"
#include "shell/app.h"
#include "shell/asset_protocol.h"

#include <optional>
#include <string>
#include <string_view>

// The test controls ("ctl") that the headless harness and the desktop's test protocol
// answer alike, so that a test reads the same answer from either backend.
namespace zephrin::shell {

// The answer of `name` when it is one of the controls both take: "exit" (with an
// optional integer "code"), "close" (a window by "label") and "emit" (an application
// "event" with its "payload"); nothing for any other control.
std::optional<Json> answer_shared_control(App&, std::string_view name, Json const& line);

// A window's state as the "window" control answers it: {"exists": false} for a window
// the program does not have.
Json window_state_answer(std::optional<WindowState> const&);

// The "serve" control's address and its Range header, when `range` is given.
struct ServeControl {
    std::string path;
    std::optional<std::string> range;
};
ServeControl serve_control_of(Json const& line);

// What the local-file protocol answered, as the "serve" control gives it: the status,
// the headers and the body in Base64.
OrderedJson served_answer(AssetResponse const&);

} // namespace zephrin::shell
