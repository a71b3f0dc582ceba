/*
 * Case mapping, comparison, trimming, splitting and number parsing, one byte at a time. The prefix
 * and suffix tests cut a slice of equal length and leave the answer to equals_ignoring_case.
 * Trimming and splitting narrow a local view, so what they return points into the caller's bytes
 * and must not outlive them.
 */
#include "base/text/ascii.h"

#include <algorithm>

namespace zephrin::ascii {

std::string to_lower(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = to_lower(c);
    return result;
}

std::string to_upper(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = to_upper(c);
    return result;
}

std::weak_ordering compare_ignoring_case(std::string_view a, std::string_view b)
{
    return std::lexicographical_compare_three_way(
        a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) -> std::weak_ordering {
            // Where plain char is signed, a byte such as 0xC3 would be negative and sort before
            // "a" without the casts.
            return static_cast<unsigned char>(to_lower(x)) <=> static_cast<unsigned char>(to_lower(y));
        });
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // The sizes go first: this std::equal takes no end for `b` and would read past a shorter one.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (true) {
        size_t end = text.find(separator);
        // With no separator left `end` is npos and substr takes the rest, so "a," still yields its
        // empty last piece.
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return parts;
        text.remove_prefix(end + 1);
    }
}

std::vector<std::string_view> split_non_empty(std::string_view text, std::string_view separators)
{
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        size_t end = std::min(text.find_first_of(separators), text.size());
        if (end > 0)
            parts.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return parts;
}

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so `value` cannot overflow. With `max` 255 and `value` 25,
        // digit 5 passes (250 / 10 = 25) and digit 6 fails (249 / 10 = 24). The first test keeps
        // the subtraction from wrapping.
        if (digit > max || value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace zephrin::ascii
