#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Byte-wise text rules for protocol tokens: header names, schemes, methods, policy
// keywords. Only the 26 ASCII letters change case and only ASCII white space is
// trimmed; every other byte, including each byte of a UTF-8 sequence, is left as it
// is. Nothing here reads the C locale, so a result never depends on the environment.
// For text a person wrote, use the Unicode helpers in base/text/unicode.h instead.
namespace zephrin::ascii {

// Tab, line feed, form feed, carriage return and space: the white space of the web's
// standards. Vertical tab is not among them.
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alphanumeric(char c) { return is_alpha(c) || is_digit(c); }

constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string to_lower(std::string_view);
std::string to_upper(std::string_view);

// Orders as if both sides were lower-cased, bytes compared as unsigned values.
std::weak_ordering compare_ignoring_case(std::string_view, std::string_view);
bool equals_ignoring_case(std::string_view, std::string_view);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix);

// The text without ASCII white space at either end; a view into the argument.
std::string_view trim(std::string_view);

// The pieces between the separators, empty ones kept: "a,,b" gives "a", "", "b" and ""
// gives one empty piece. Views into the argument.
std::vector<std::string_view> split(std::string_view text, char separator);

// The pieces between the separators, any byte of `separators` separating, empty ones left
// out: "/a//b/" split at "/" gives "a" and "b", and "" gives none. Views into the argument.
std::vector<std::string_view> split_non_empty(std::string_view text, std::string_view separators);
inline std::vector<std::string_view> split_non_empty(std::string_view text, char separator)
{
    return split_non_empty(text, std::string_view(&separator, 1));
}

// The value of one or more ASCII digits, nothing else (no sign, no white space);
// nothing when the text is empty, holds another byte or its value passes `max`.
std::optional<uint64_t> parse_decimal(std::string_view, uint64_t max = std::numeric_limits<uint64_t>::max());

} // namespace zephrin::ascii
