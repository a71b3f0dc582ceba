#include "base/base64.h"

#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace zephrin {

namespace {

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

} // namespace

std::string base64_encode(std::string_view bytes)
{
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t const left = bytes.size() - i;
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left > 1)
            group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (left > 2)
            group |= static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[group >> 18 & 0x3F];
        out += ALPHABET[group >> 12 & 0x3F];
        out += left > 1 ? ALPHABET[group >> 6 & 0x3F] : '=';
        out += left > 2 ? ALPHABET[group & 0x3F] : '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool const last = i + 4 == text.size();
        std::array<int, 4> values {};
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=') {
                // Padding only in the last group, only in its last two places.
                if (!last || j < 2)
                    return std::nullopt;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;
            values[j] = base64_value(c);
            if (values[j] < 0)
                return std::nullopt;
        }
        auto group = static_cast<uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
        // Canonical padding leaves no bits set after the last byte.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
            return std::nullopt;
        out += static_cast<char>(group >> 16);
        if (padding < 2)
            out += static_cast<char>(group >> 8 & 0xFF);
        if (padding < 1)
            out += static_cast<char>(group & 0xFF);
    }
    return out;
}

namespace {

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

    std::unexpected<Error> invalid_symbol(size_t offset, unsigned char symbol)
    {
        return make_error(fmt::format("Invalid symbol {}, offset {}.", symbol, offset), ErrorKind::InvalidInput);
    }

} // namespace

ErrorOr<std::string> base64_decode_checked(std::string_view text, Base64Alphabet alphabet)
{
    size_t const remainder = text.size() % 4;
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
            if (i - body < 2)
                return invalid_symbol(i, c);
            if (padding == 0)
                first_padding = i;
            ++padding;
            continue;
        }
        if (padding > 0)
            return invalid_symbol(first_padding, '=');
        int value = symbol_value(c, alphabet);
        if (value < 0)
            return invalid_symbol(i, c);
        last_symbol = c;
        symbols[symbol_count++] = static_cast<uint32_t>(value);
    }
    if (!text.empty() && symbol_count < 2)
        return make_error(fmt::format("Invalid input length: {}", body + symbol_count), ErrorKind::InvalidInput);
    if ((padding + symbol_count) % 4 != 0)
        return make_error("Invalid padding", ErrorKind::InvalidInput);
    size_t const bytes = symbol_count * 6 / 8;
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
