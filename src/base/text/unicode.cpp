/*
 * Walks, checks, measures, trims, splits and converts UTF-8 text. The walks over multi-byte text
 * rest on one classifier, whose sign tells a well-formed character from an ill-formed subpart and
 * whose magnitude tells how far to move, so a loop always advances. A character is decoded only
 * after it was found well-formed. Case mapping beyond ASCII and normalisation go through ICU's
 * UTF-16 strings and back, while trimming, splitting and cutting return views into the argument.
 */
#include "base/text/unicode.h"

#include "base/text/ascii.h"

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <utility>

namespace zephrin::unicode {

namespace {

    // The bounds of the second byte of a sequence, which rule out overlong forms,
    // surrogates and values above U+10FFFF.
    struct SecondByteRange {
        unsigned char low;
        unsigned char high;
    };

    constexpr SecondByteRange second_byte_range(unsigned char lead)
    {
        // Each narrowed range shuts out one kind of bad value: E0 9F BF would spell U+07FF in
        // three bytes, ED A0 80 the surrogate U+D800, F0 8F BF BF U+FFFF in four bytes, and F4 90
        // 80 80 U+110000.
        switch (lead) {
        case 0xE0:
            return { 0xA0, 0xBF };
        case 0xED:
            return { 0x80, 0x9F };
        case 0xF0:
            return { 0x90, 0xBF };
        case 0xF4:
            return { 0x80, 0x8F };
        default:
            return { 0x80, 0xBF };
        }
    }

    // Length of the well-formed character at `at`, or, when ill-formed, minus the length
    // of its maximal subpart (at least 1).
    long classify(std::string_view text, size_t at)
    {
        auto lead = static_cast<unsigned char>(text[at]);
        size_t length = utf8_sequence_length(lead);
        if (length == 1)
            return 1;
        if (length == 0)
            return -1;
        auto range = second_byte_range(lead);
        size_t i = 1;
        for (; i < length; ++i) {
            // The text ends inside the character: E2 82 at the very end gives -2, the bytes that
            // were there.
            if (at + i >= text.size())
                return -static_cast<long>(i);
            auto byte = static_cast<unsigned char>(text[at + i]);
            unsigned char low = i == 1 ? range.low : 0x80;
            unsigned char high = i == 1 ? range.high : 0xBF;
            // The offending byte is not counted, so the caller looks at it next as a possible
            // lead: E2 41 gives -1 and the "A" survives.
            if (byte < low || byte > high)
                return -static_cast<long>(i);
        }
        return static_cast<long>(length);
    }

    // Checks nothing itself: `length` must be a positive result of classify for the same place, or
    // the reads may pass the end. The lead gives its low bits and each later byte six more: E2 82
    // AC is 2 << 12 | 2 << 6 | 0x2C, which is U+20AC.
    char32_t decode_at(std::string_view text, size_t at, size_t length)
    {
        auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
        switch (length) {
        case 1:
            return byte(0);
        case 2:
            return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3:
            return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        }
    }

    icu::UnicodeString to_icu(std::string_view text)
    {
        return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    }

    std::string from_icu(icu::UnicodeString const& text)
    {
        std::string out;
        text.toUTF8String(out);
        return out;
    }

    using NormalizerGetter = icu::Normalizer2 const* (*)(UErrorCode&);

    // A failure is not reported to the caller. Both failure paths return the text unnormalised but
    // with its ill-formed parts replaced, so the result is well-formed UTF-8 in each case.
    std::string normalize(std::string_view text, NormalizerGetter getter)
    {
        UErrorCode status = U_ZERO_ERROR;
        auto const* normalizer = getter(status);
        if (U_FAILURE(status) || !normalizer)
            return decode_utf8_lossy(text);
        // ICU reads ill-formed UTF-8 as U+FFFD already; decoding first keeps one rule.
        auto source = to_icu(decode_utf8_lossy(text));
        auto result = normalizer->normalize(source, status);
        if (U_FAILURE(status))
            return from_icu(source);
        return from_icu(result);
    }

} // namespace

// The text must not be empty, since its first byte is read at once. An ill-formed start gives
// U+FFFD with the length of the subpart, at least 1, so a caller that drops `length` bytes each
// time reaches the end.
Utf8Step utf8_step(std::string_view text)
{
    long length = classify(text, 0);
    if (length > 0)
        return { static_cast<size_t>(length), true, decode_at(text, 0, static_cast<size_t>(length)) };
    return { static_cast<size_t>(-length), false, U'\uFFFD' };
}

bool is_valid_utf8(std::string_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        long length = classify(text, at);
        if (length < 0)
            return false;
        at += static_cast<size_t>(length);
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp)
{
    // Replaced before the length is chosen, so a surrogate or a value out of range is written by
    // the three-byte branch as EF BF BD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // For U+20AC the three bytes are E0 | 2, 80 | 02 and 80 | 2C: E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string decode_utf8_code_points(std::string_view text)
{
    std::u32string code_points;
    // A code point uses up at least one byte, so this is an upper bound and the string does not
    // grow in the loop.
    code_points.reserve(text.size());
    while (!text.empty()) {
        auto step = utf8_step(text);
        code_points.push_back(step.code_point);
        text.remove_prefix(step.length);
    }
    return code_points;
}

std::string encode_utf8(std::u32string_view code_points)
{
    std::string out;
    out.reserve(code_points.size());
    for (char32_t code_point : code_points)
        append_utf8(out, code_point);
    return out;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    // Only a first guess: a single stray byte becomes the three bytes of U+FFFD, so the result can
    // be longer than the input.
    out.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            out.push_back(bytes[at]);
            ++at;
            continue;
        }
        long length = classify(bytes, at);
        if (length > 0) {
            out.append(bytes.substr(at, static_cast<size_t>(length)));
            at += static_cast<size_t>(length);
        } else {
            // One U+FFFD for each maximal subpart, not for each byte: E2 82 41 becomes one
            // replacement followed by "A".
            out.append("\xEF\xBF\xBD");
            at += static_cast<size_t>(-length);
        }
    }
    return out;
}

namespace {

    // Walks characters; a byte that is no UTF-8 is a character of one byte and one unit.
    template<typename F> void for_each_char(std::string_view text, F&& visit)
    {
        size_t at = 0;
        while (at < text.size()) {
            auto lead = static_cast<unsigned char>(text[at]);
            size_t length = 1;
            unsigned units = 1;
            if (lead >= 0x80) {
                // The length of an ill-formed subpart is dropped here and the walk goes on by one
                // byte. A cut-off E2 82 therefore counts as two units, where decode_utf8_lossy
                // makes one U+FFFD of it.
                long classified = classify(text, at);
                if (classified > 0) {
                    length = static_cast<size_t>(classified);
                    // Four-byte characters lie above U+FFFF and take a surrogate pair in UTF-16.
                    units = length == 4 ? 2 : 1;
                }
            }
            if (!visit(at, length, units))
                return;
            at += length;
        }
    }

} // namespace

uint64_t utf16_length(std::string_view text)
{
    uint64_t total = 0;
    for_each_char(text, [&](size_t, size_t, unsigned units) {
        total += units;
        return true;
    });
    return total;
}

std::string_view utf16_prefix(std::string_view text, uint64_t limit)
{
    uint64_t total = 0;
    size_t end = text.size();
    for_each_char(text, [&](size_t at, size_t, unsigned units) {
        // A character that does not fit whole is left out: with a limit of 2, "a" followed by
        // U+1F600 gives only "a", as 1 + 2 passes the limit.
        if (total + units > limit) {
            end = at;
            return false;
        }
        total += units;
        return true;
    });
    return text.substr(0, end);
}

std::string_view utf16_suffix(std::string_view text, uint64_t limit)
{
    if (text.empty())
        return text;
    uint64_t length = utf16_length(text);
    if (length <= limit)
        return text;
    uint64_t excess = length - limit;
    uint64_t total = 0;
    // With a limit of 0 the excess is the whole length, no running total passes it, and the result
    // is the empty view at the end.
    size_t start = text.size();
    for_each_char(text, [&](size_t at, size_t, unsigned units) {
        total += units;
        if (total > excess) {
            start = at;
            return false;
        }
        return true;
    });
    return text.substr(start);
}

// Wider than ascii::is_space: vertical tab, U+00A0 and U+3000 count as well.
bool is_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)); }

std::string_view trim_white_space(std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        long length = classify(text, start);
        if (length <= 0 || !is_white_space(decode_at(text, start, static_cast<size_t>(length))))
            break;
        start += static_cast<size_t>(length);
    }
    size_t end = text.size();
    while (end > start) {
        // Step back over continuation bytes to the start of the last character.
        size_t at = end - 1;
        // At most three steps back, as a character has no more than four bytes, and never into
        // what the loop above has trimmed.
        while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 && end - at < 4)
            --at;
        long length = classify(text, at);
        // The character found must end exactly at `end`. In "a", space, 0x80 the step back lands
        // on the space, whose length 1 stops short of the stray byte; without this test that byte
        // would be cut off along with the space.
        if (length <= 0 || at + static_cast<size_t>(length) != end
            || !is_white_space(decode_at(text, at, static_cast<size_t>(length))))
            break;
        end = at;
    }
    return text.substr(start, end - start);
}

namespace {

    // Length of the character at `at` (an ill-formed subpart counts as one character of
    // its own) and whether it is White_Space.
    std::pair<size_t, bool> white_space_step(std::string_view text, size_t at)
    {
        long length = classify(text, at);
        if (length <= 0)
            return { static_cast<size_t>(-length), false };
        return { static_cast<size_t>(length), is_white_space(decode_at(text, at, static_cast<size_t>(length))) };
    }

}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    size_t word_start = 0;
    bool in_word = false;
    while (at < text.size()) {
        auto [length, white] = white_space_step(text, at);
        // A word is pushed only on the change from word to white space, so runs of white space
        // give no empty pieces and a text of nothing else gives no words. Ill-formed bytes count
        // as part of a word.
        if (white && in_word) {
            words.push_back(text.substr(word_start, at - word_start));
            in_word = false;
        } else if (!white && !in_word) {
            word_start = at;
            in_word = true;
        }
        at += length;
    }
    if (in_word)
        words.push_back(text.substr(word_start));
    return words;
}

bool contains_white_space(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        auto [length, white] = white_space_step(text, at);
        if (white)
            return true;
        at += length;
    }
    return false;
}

std::string to_lower(std::string_view text)
{
    // ASCII maps to ASCII, letter for letter, in the full mapping too; path and name
    // checks lower-case one short ASCII text per file, and ICU's round trip through
    // UTF-16 costs them more than the rest of their work.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lower(text);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return ascii::to_lower(c); });
        return lower;
    }
    auto value = to_icu(text);
    // The root locale keeps the result independent of the environment: under a Turkish locale "I"
    // would become a dotless i. Ill-formed bytes have already turned into U+FFFD in the
    // conversion.
    value.toLower(icu::Locale::getRoot());
    return from_icu(value);
}

std::string to_upper(std::string_view text)
{
    auto value = to_icu(text);
    // The full mapping can change the number of characters: "ß" becomes "SS".
    value.toUpper(icu::Locale::getRoot());
    return from_icu(value);
}

// The four forms differ only in the ICU instance asked for. NFC joins "e" and U+0301 into U+00E9
// and NFD takes them apart; the two K forms also replace compatibility characters, such as the
// ligature U+FB01 by "fi".
std::string to_nfc(std::string_view text) { return normalize(text, icu::Normalizer2::getNFCInstance); }
std::string to_nfd(std::string_view text) { return normalize(text, icu::Normalizer2::getNFDInstance); }
std::string to_nfkc(std::string_view text) { return normalize(text, icu::Normalizer2::getNFKCInstance); }
std::string to_nfkd(std::string_view text) { return normalize(text, icu::Normalizer2::getNFKDInstance); }

} // namespace zephrin::unicode
