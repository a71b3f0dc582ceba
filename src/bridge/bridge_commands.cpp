#include "bridge/bridge_commands.h"

#include "bridge/dispatcher.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::bridge {

namespace {

CommandResult greet(Arguments& arguments)
{
    return Json(fmt::format("Hello, {}! You've been greeted from the native side.", arguments.text("name")));
}

} // namespace

void bind_bridge_commands(Dispatcher& dispatcher) { dispatcher.bind("greet", greet); }

} // namespace zephrin::bridge
