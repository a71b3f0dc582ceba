/*
 * Turns bytes into hexadecimal text and back; decoding what hex_encode wrote gives the same bytes
 * again.
 */
#include "core/smart_card/card_encoding.h"

#include "base/text/percent.h"

#include <array>

namespace zephrin::smart_card {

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
    // An odd length would leave the last digit without a partner. An empty text passes and gives
    // an empty id.
    if (text.size() % 2 != 0)
        return make_error("error: bad key id", ErrorKind::InvalidInput);
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit_value(text[i]);
        int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0)
            return make_error("error: bad key id", ErrorKind::InvalidInput);
        // For "3f" this is 3 << 4 | 15, which is 63.
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

} // namespace zephrin::smart_card
