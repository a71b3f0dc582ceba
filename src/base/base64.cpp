/*
 * Converts bytes to Base64 text and back. base64_encode() and base64_decode() fill a string of
 * known size through a cursor, the decoder looking symbols up in a table and giving nothing for
 * bad text. base64_decode_checked() goes symbol by symbol through symbol_value() instead, so it
 * can serve either alphabet and tell which symbol at which offset it refused. Both decoders want
 * full padding and refuse leftover bits in the last symbol.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace zephrin {

namespace {

    // Gives 0 to 63, or -1 for anything outside the standard alphabet, "=" included: 'b' gives 1 +
    // 26 = 27.
    int base64_value(char c)
    {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    }

    constexpr std::string_view STANDARD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Every value of a symbol is below 64: a refused one has the top bit set.
    constexpr unsigned char NOT_A_SYMBOL = 0xFF;
    // Indexed by the raw byte, so a lookup needs no range check: bytes outside the alphabet keep
    // NOT_A_SYMBOL.
    constexpr std::array<unsigned char, 256> STANDARD_VALUES = [] {
        std::array<unsigned char, 256> values {};
        values.fill(NOT_A_SYMBOL);
        for (size_t i = 0; i < STANDARD_ALPHABET.size(); ++i)
            values[static_cast<unsigned char>(STANDARD_ALPHABET[i])] = static_cast<unsigned char>(i);
        return values;
    }();

} // namespace

// Both directions write into text made at its final size: a start-up turns a system
// trust bundle of some 200 KB through them, and a character appended at a time was a
// third of what checking the bundle cost.
std::string base64_encode(std::string_view bytes)
{
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. With "=" filled in
    // up front, the last group overwrites just the places it has symbols for, and the rest is
    // already its padding.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* cursor = out.data();
    auto const* in = reinterpret_cast<unsigned char const*>(bytes.data());
    size_t const whole = bytes.size() / 3 * 3;
    for (size_t i = 0; i < whole; i += 3) {
        uint32_t const group = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        cursor[0] = STANDARD_ALPHABET[group >> 18 & 0x3F];
        cursor[1] = STANDARD_ALPHABET[group >> 12 & 0x3F];
        cursor[2] = STANDARD_ALPHABET[group >> 6 & 0x3F];
        cursor[3] = STANDARD_ALPHABET[group & 0x3F];
        cursor += 4;
    }
    size_t const left = bytes.size() - whole;
    if (left > 0) {
        // Missing low bits count as zero: a single byte 0x4D left over gives the values 19 and 16,
        // so "TQ==".
        uint32_t group = static_cast<uint32_t>(in[whole]) << 16;
        if (left > 1)
            group |= static_cast<uint32_t>(in[whole + 1]) << 8;
        cursor[0] = STANDARD_ALPHABET[group >> 18 & 0x3F];
        cursor[1] = STANDARD_ALPHABET[group >> 12 & 0x3F];
        if (left > 1)
            cursor[2] = STANDARD_ALPHABET[group >> 6 & 0x3F];
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return std::string();
    auto const* in = reinterpret_cast<unsigned char const*>(text.data());
    size_t const last = text.size() - 4;
    std::string out(text.size() / 4 * 3, '\0');
    char* cursor = out.data();
    // "=" is no symbol, so a group other than the last holding one is refused here.
    for (size_t i = 0; i < last; i += 4) {
        uint32_t const a = STANDARD_VALUES[in[i]];
        uint32_t const b = STANDARD_VALUES[in[i + 1]];
        uint32_t const c = STANDARD_VALUES[in[i + 2]];
        uint32_t const d = STANDARD_VALUES[in[i + 3]];
        // One branch tests all four values, since NOT_A_SYMBOL is the one table value with the top
        // bit set.
        if ((a | b | c | d) & 0x80)
            return std::nullopt;
        uint32_t const group = a << 18 | b << 12 | c << 6 | d;
        cursor[0] = static_cast<char>(group >> 16);
        cursor[1] = static_cast<char>(group >> 8 & 0xFF);
        cursor[2] = static_cast<char>(group & 0xFF);
        cursor += 3;
    }
    // Padding only in the last group, only in its last two places, and only at its end.
    size_t padding = 0;
    // A "=" followed by a symbol, as in "QQ=A", leaves the padding at 0, so the loop below looks
    // the "=" up and refuses it.
    if (in[last + 3] == '=')
        padding = in[last + 2] == '=' ? 2 : 1;
    std::array<uint32_t, 4> values {};
    for (size_t j = 0; j < 4 - padding; ++j) {
        values[j] = STANDARD_VALUES[in[last + j]];
        if (values[j] & 0x80)
            return std::nullopt;
    }
    // Padded places count as zero. "TR==" gives 19 << 18 | 17 << 12, whose low 16 bits are 0x1000,
    // so it is refused where "TQ==" passes.
    uint32_t const group = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    // Canonical padding leaves no bits set after the last byte.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
        return std::nullopt;
    cursor[0] = static_cast<char>(group >> 16);
    cursor[1] = static_cast<char>(group >> 8 & 0xFF);
    cursor[2] = static_cast<char>(group & 0xFF);
    out.resize(out.size() - padding);
    return out;
}

namespace {

    // The alphabets differ in the characters for 62 and 63, so those four are settled here and the
    // others share base64_value().
    int symbol_value(unsigned char c, Base64Alphabet alphabet)
    {
        if (c == '+' || c == '/')
            return alphabet == Base64Alphabet::Standard ? base64_value(static_cast<char>(c)) : -1;
        if (c == '-')
            return alphabet == Base64Alphabet::UrlSafe ? 62 : -1;
        if (c == '_')
            return alphabet == Base64Alphabet::UrlSafe ? 63 : -1;
        return base64_value(static_cast<char>(c));
    }

    // The symbol is printed as its number: a "=" refused at offset 2 reads "Invalid symbol 61,
    // offset 2."
    std::unexpected<Error> invalid_symbol(size_t offset, unsigned char symbol)
    {
        return make_error(fmt::format("Invalid symbol {}, offset {}.", symbol, offset), ErrorKind::InvalidInput);
    }

} // namespace

ErrorOr<std::string> base64_decode_checked(std::string_view text, Base64Alphabet alphabet)
{
    size_t const remainder = text.size() % 4;
    // One symbol over whole groups carries 6 bits, less than a byte, so this length fails in any
    // case. A bad last symbol is reported ahead of any earlier one; a "=" there is left to the
    // loops below.
    if (remainder == 1) {
        auto last = static_cast<unsigned char>(text.back());
        if (last != '=' && symbol_value(last, alphabet) < 0)
            return invalid_symbol(text.size() - 1, last);
    }
    // Every group but the last is plain symbols; the last (complete or not) may carry
    // padding and is judged on its own.
    size_t body = text.size() - remainder;
    if (remainder == 0 && body >= 4)
        body -= 4;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t group = 0;
    for (size_t i = 0; i < body; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        int value = symbol_value(c, alphabet);
        if (value < 0)
            return invalid_symbol(i, c);
        group = group << 6 | static_cast<uint32_t>(value);
        if (i % 4 == 3) {
            out += static_cast<char>(group >> 16 & 0xFF);
            out += static_cast<char>(group >> 8 & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
        }
    }

    std::array<uint32_t, 4> symbols {};
    size_t symbol_count = 0;
    size_t padding = 0;
    size_t first_padding = 0;
    unsigned char last_symbol = 0;
    for (size_t i = body; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // A byte needs two symbols, so padding cannot start before the third place of the
            // group.
            if (i - body < 2)
                return invalid_symbol(i, c);
            if (padding == 0)
                first_padding = i;
            ++padding;
            continue;
        }
        // The first "=" is blamed, not the symbol after it: "QQ=A" reports offset 2.
        if (padding > 0)
            return invalid_symbol(first_padding, '=');
        int value = symbol_value(c, alphabet);
        if (value < 0)
            return invalid_symbol(i, c);
        last_symbol = c;
        symbols[symbol_count++] = static_cast<uint32_t>(value);
    }
    // A lone symbol after whole groups ends here, so the number is the length of the whole text,
    // such as 5.
    if (!text.empty() && symbol_count < 2)
        return make_error(fmt::format("Invalid input length: {}", body + symbol_count), ErrorKind::InvalidInput);
    // Padding is required, not optional: "QQ" counts 2 and "QQ=" counts 3, and both are refused.
    if ((padding + symbol_count) % 4 != 0)
        return make_error("Invalid padding", ErrorKind::InvalidInput);
    size_t const bytes = symbol_count * 6 / 8;
    // Left-aligned, so the first byte is the top 8 bits whatever the symbol count. "TR==" has 12
    // bits for one byte; the low 24 bits are 0x100000, not zero, so its last symbol is refused.
    uint32_t const tail = symbols[0] << 26 | symbols[1] << 20 | symbols[2] << 14 | symbols[3] << 8;
    if (bytes > 0 && (tail & (~0U >> (bytes * 8))) != 0) {
        return make_error(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbol_count - 1),
            ErrorKind::InvalidInput);
    }
    for (size_t i = 0; i < bytes; ++i)
        out += static_cast<char>(tail >> (24 - 8 * i) & 0xFF);
    return out;
}

} // namespace zephrin
