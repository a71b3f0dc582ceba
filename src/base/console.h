#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace zephrin::log {

// The text and a line feed in one write, flushed at once: lines of concurrent writers
// never cut into each other, and the line is out even when the process ends right after.
// A line for standard output goes to its route instead when one is set.
void print_line(std::FILE* stream, std::string_view text);

// Lines printed for standard output go to `route` (the text, without its line feed)
// instead of the stream, for an owner of standard output that writes other lines there
// too and keeps them all in one order; an empty route gives the stream back. The route
// is called under a lock of its own, so once this returns the old route runs no more;
// it must not print to standard output itself. Any thread.
void route_stdout_lines(std::function<void(std::string_view)> route);

} // namespace zephrin::log
