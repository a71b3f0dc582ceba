#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::unicode {

// Texts are UTF-8. Where a text may hold bytes that are no UTF-8 (a file, a child's
// output), the helpers below treat each bad byte as a character of its own so they
// never split or drop anything; decode_utf8_lossy turns such bytes into U+FFFD.

// Length of the UTF-8 sequence that starts with `lead`, or 0 when `lead` cannot start one.
constexpr size_t utf8_sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// One step of a UTF-8 walk over a non-empty text: the well-formed character at its
// start, or else the maximal ill-formed subpart there (at least one byte).
struct Utf8Step {
    size_t length;
    bool valid;
    // The character's scalar value; U+FFFD for an ill-formed subpart.
    char32_t code_point;
};
Utf8Step utf8_step(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Replaces every ill-formed subsequence with U+FFFD, one per maximal subpart (the
// Unicode recommendation that browsers and most runtimes follow).
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a scalar value (a surrogate or a value above U+10FFFF
// becomes U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// The scalar values of the text, each ill-formed subpart read as one U+FFFD (as
// decode_utf8_lossy reads it), and back: the UTF-8 form of each value as append_utf8
// writes it.
std::u32string decode_utf8_code_points(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);

// Number of UTF-16 code units of the text: 2 for each character above U+FFFF, 1 for any
// other character; a byte that is no UTF-8 counts as one unit.
uint64_t utf16_length(std::string_view text);

// The longest prefix of at most `limit` UTF-16 units that ends on a character boundary.
std::string_view utf16_prefix(std::string_view text, uint64_t limit);

// The end of the text holding `limit` units, or one more when a two-unit character
// straddles the cut (the result then begins with that whole character).
std::string_view utf16_suffix(std::string_view text, uint64_t limit);

// Characters with the White_Space property.
bool is_white_space(char32_t code_point);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The text split at runs of White_Space characters, without empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

// Whether any character of the text has the White_Space property.
bool contains_white_space(std::string_view text);

// Full, locale-independent case mapping (ß upper-cases to SS, final sigma lower-cases
// to ς).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Unicode normalization forms. Bytes that are no UTF-8 become U+FFFD first.
std::string to_nfc(std::string_view text);
std::string to_nfd(std::string_view text);
std::string to_nfkc(std::string_view text);
std::string to_nfkd(std::string_view text);

} // namespace zephrin::unicode
