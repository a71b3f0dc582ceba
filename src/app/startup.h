#pragma once

#include "shell/context.h"

#include <memory>
#include <string_view>

namespace zephrin::shell {
class App;
class Backend;
}

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::app {

inline constexpr std::string_view EDITION = "zephrin";

// Prepares the process, builds the application on the given backend and runs it.
// Returns the exit code once the event loop has ended.
int run_app(shell::Context, std::string_view edition, std::unique_ptr<shell::Backend>);

// The dispatcher of the program's own commands, with every body bound.
bridge::Dispatcher& dispatcher();

} // namespace zephrin::app
