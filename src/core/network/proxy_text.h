#pragma once

#include <string>
#include <string_view>

// Text rules shared by the proxy files: Unicode white space and the checks that keep
// a value fit for the process environment.
namespace zephrin::network {

// Removes characters of the Unicode White_Space property at both ends. Invalid UTF-8
// is not white space and stops the trim.
std::string_view trim_white_space(std::string_view);

bool is_white_space(char32_t);

bool is_valid_utf8(std::string_view);

// Invalid sequences become U+FFFD.
std::string decode_utf8_lossy(std::string_view);

// A C0 control character (U+0000 to U+001F) or DEL.
bool has_control_character(std::string_view);

// As above, but tab, line feed, vertical tab, form feed and carriage return pass:
// they are white space, which separates the entries of a bypass list.
bool has_control_character_other_than_white_space(std::string_view);

} // namespace zephrin::network
