/*
 * Walks UTF-8 text by code point through ICU's macros to trim, validate and repair it, while the
 * two control-character checks go byte by byte. Nothing here keeps state, and trimming returns a
 * view into the caller's text.
 */
#include "core/network/proxy_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zephrin::network {

namespace {

    // The code point that starts at `i`, or -1 for an invalid sequence; `i` moves past it.
    UChar32 next_code_point(std::string_view text, int32_t& i)
    {
        UChar32 c;
        U8_NEXT(reinterpret_cast<uint8_t const*>(text.data()), i, static_cast<int32_t>(text.size()), c);
        return c;
    }

} // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text)
{
    int32_t i = 0;
    auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        int32_t start = i;
        UChar32 c = next_code_point(text, i);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
            // The read has already moved past this character, so go back to keep it: for " a", 2
            // becomes 1.
            i = start;
            break;
        }
    }
    // Text of white space alone is empty from here on, so the backward loop does not run.
    text.remove_prefix(static_cast<size_t>(i));
    // From the end: step back over one code point at a time.
    auto end = static_cast<int32_t>(text.size());
    while (end > 0) {
        int32_t start = end;
        UChar32 c;
        U8_PREV(reinterpret_cast<uint8_t const*>(text.data()), 0, start, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c)))
            break;
        // Only white space moves the end: "a" followed by U+00A0 shrinks from 3 bytes to 1.
        end = start;
    }
    return text.substr(0, static_cast<size_t>(end));
}

bool is_valid_utf8(std::string_view text)
{
    int32_t i = 0;
    while (i < static_cast<int32_t>(text.size())) {
        if (next_code_point(text, i) < 0)
            return false;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    int32_t i = 0;
    auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        int32_t start = i;
        UChar32 c = next_code_point(text, i);
        // A negative code point marks an invalid sequence; valid ones are copied byte for byte.
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return out;
}

bool has_control_character(std::string_view text)
{
    // Unsigned, since as negative values the bytes from 0x80 up would pass for control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

bool has_control_character_other_than_white_space(std::string_view text)
{
    for (unsigned char c : text) {
        // NUL still counts as a control character here.
        if ((c < 0x20 && !(c >= 0x09 && c <= 0x0D)) || c == 0x7F)
            return true;
    }
    return false;
}

} // namespace zephrin::network
