#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zephrin::app {

// Ends the program on an error it cannot go on from: one line on standard error and
// exit status 101, the status of every fatal start-up failure.
[[noreturn]] void fatal(std::string_view message);

inline constexpr int FATAL_EXIT_STATUS = 101;

// The text of a start-up step the system refused (`what`, its errno `error_number`):
// one refused for want of descriptors names the limit that was reached, so the user
// knows which setting to raise.
// Ends the start (fatal) unless the soft descriptor limit leaves room for what the start
// itself opens beside the descriptors the process was given: without it, a library that
// cannot make its wake-up pipe (GLib) aborts the process instead of failing a call.
void require_descriptors_for_startup(size_t given);

std::string refused_startup_text(std::string_view step, int error_number, std::string_view what);

} // namespace zephrin::app
