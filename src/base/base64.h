#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zephrin {

// Standard Base64 (RFC 4648 alphabet), strict: a length in whole groups of four, "="
// only as canonical padding at the very end, no stray bits after the last byte and
// nothing outside the alphabet (white space included). None when the text breaks a rule.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace zephrin
