#include "base/text/random.h"

#include <sys/random.h>
#include <vector>

namespace zephrin {

void fill_random(std::span<unsigned char> out)
{
    size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n > 0)
            filled += static_cast<size_t>(n);
        // getrandom fails here only on EINTR; the pool is ready long after boot.
    }
}

std::string random_hex(size_t byte_count)
{
    std::vector<unsigned char> bytes(byte_count);
    fill_random(bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * byte_count);
    for (unsigned char byte : bytes) {
        text += HEX[byte >> 4];
        text += HEX[byte & 0x0F];
    }
    return text;
}

} // namespace zephrin
