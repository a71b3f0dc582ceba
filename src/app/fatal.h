#pragma once

#include <string_view>

namespace zephrin::app {

// Ends the program on an error it cannot go on from: one line on standard error and
// exit status 101, the status of every fatal start-up failure.
[[noreturn]] void fatal(std::string_view message);

inline constexpr int FATAL_EXIT_STATUS = 101;

} // namespace zephrin::app
