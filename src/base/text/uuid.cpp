/*
 * Draws 16 bytes from fill_random() and prints them as lower-case hexadecimal.
 */
#include "base/text/uuid.h"

#include "base/text/random.h"

#include <array>
#include <cerrno>
#include <cstdint>

namespace zephrin {

std::string random_uuid_v4()
{
    std::array<uint8_t, 16> bytes {};
    fill_random(bytes);
    // Byte 6 keeps its low four bits under the version nibble, so 0xAB becomes 0x4B; byte 8 lands
    // in 0x80 to 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);

    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace zephrin
