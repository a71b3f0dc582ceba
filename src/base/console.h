#pragma once

#include <cstdio>
#include <string_view>

namespace zephrin::log {

// The text and a line feed in one write, flushed at once: lines of concurrent writers
// never cut into each other, and the line is out even when the process ends right after.
void print_line(std::FILE* stream, std::string_view text);

} // namespace zephrin::log
