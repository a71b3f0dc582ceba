#pragma once

#include <string>
#include <string_view>

namespace zephrin {

// The value of one hexadecimal digit, or -1 for any other character.
int hex_digit_value(char);

// "%" followed by two hex digits is one byte; any other "%" stays as it is.
std::string percent_decode(std::string_view);

} // namespace zephrin
