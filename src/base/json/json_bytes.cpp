/*
 * Writes bytes as a JSON number array, pushing each decimal digit directly after the text the
 * string already holds.
 */
#include "base/json/json_bytes.h"

namespace zephrin::json {

void append_byte_numbers(std::string& out, std::span<uint8_t const> bytes)
{
    // "255," is the longest form of a byte.
    out.reserve(out.size() + 2 + 4 * bytes.size());
    out.push_back('[');
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        uint8_t byte = bytes[i];
        if (byte >= 100)
            out.push_back(static_cast<char>('0' + byte / 100));
        // Tests the whole byte, not its tens digit, so 105 keeps its middle zero.
        if (byte >= 10)
            out.push_back(static_cast<char>('0' + byte / 10 % 10));
        out.push_back(static_cast<char>('0' + byte % 10));
    }
    out.push_back(']');
}

} // namespace zephrin::json
