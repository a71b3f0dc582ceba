#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace zephrin {

// Standard Base64 (RFC 4648 alphabet), strict: a length in whole groups of four, "="
// only as canonical padding at the very end, no stray bits after the last byte and
// nothing outside the alphabet (white space included). None when the text breaks a rule.
std::optional<std::string> base64_decode(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, "=" padding), without line breaks.
std::string base64_encode(std::string_view bytes);
// The same, appended to `out`.
void append_base64(std::string& out, std::string_view bytes);

enum class Base64Alphabet {
    Standard, // "+" and "/"
    UrlSafe, // "-" and "_"
};

// The same strict rules, with the failure worded for a person: "Invalid symbol 33,
// offset 3.", "Invalid input length: 5", "Invalid last symbol 66, offset 1." or
// "Invalid padding". Offsets count bytes from 0. Where a text breaks several rules the
// one reported is the one a reader meets scanning from the front, except that a lone
// stray last byte (a trailing newline) is named before anything else.
ErrorOr<std::string> base64_decode_checked(std::string_view text, Base64Alphabet = Base64Alphabet::Standard);

} // namespace zephrin
