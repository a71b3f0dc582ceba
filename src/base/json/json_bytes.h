#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zephrin::json {

// Appends bytes as the JSON array of numbers a page reads them as ("[0,255]"), written
// straight into text: a tree of one JSON number per byte would take fifty times their
// size. Room for the longest form is reserved first, so a large blob is copied into the
// text once rather than through every doubling of it.
void append_byte_numbers(std::string& out, std::span<uint8_t const> bytes);

} // namespace zephrin::json
