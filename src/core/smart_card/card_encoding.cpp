#include "core/smart_card/card_encoding.h"

#include <array>

namespace zephrin::smart_card {

namespace {

    int hex_value(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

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

std::string hex_encode(std::string_view bytes)
{
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0xF];
    }
    return out;
}

ErrorOr<std::string> decode_key_id(std::string_view text)
{
    if (text.size() % 2 != 0)
        return make_error("error: bad key id", ErrorKind::InvalidInput);
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0)
            return make_error("error: bad key id", ErrorKind::InvalidInput);
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::optional<std::string> decode_base64_strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::array<int, 4> values {};
        size_t padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=' && last && j >= 2) {
                values[j] = 0;
                ++padding;
                continue;
            }
            // Padding only at the very end, and nothing after it.
            if (padding > 0)
                return std::nullopt;
            values[j] = base64_value(c);
            if (values[j] < 0)
                return std::nullopt;
        }
        uint32_t group = static_cast<uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
        out += static_cast<char>(group >> 16);
        if (padding < 2)
            out += static_cast<char>(group >> 8 & 0xFF);
        if (padding < 1)
            out += static_cast<char>(group & 0xFF);
        // The bits after the last byte must be zero in canonical padding.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
            return std::nullopt;
    }
    return out;
}

} // namespace zephrin::smart_card
