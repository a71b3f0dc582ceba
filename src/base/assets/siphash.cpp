/*
 * Hashes a message eight bytes at a time into four words of state: each input word is XORed into
 * v3, mixed by the compression rounds, then XORed into v0. A final word carries the leftover bytes
 * and the length, and two finalisation passes over the same state give the two output words.
 */
#include "base/assets/siphash.h"

#include <bit>

namespace zephrin {

namespace {

    struct State {
        uint64_t v0, v1, v2, v3;

        void round()
        {
            v0 += v1;
            v1 = std::rotl(v1, 13);
            v1 ^= v0;
            v0 = std::rotl(v0, 32);
            v2 += v3;
            v3 = std::rotl(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = std::rotl(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = std::rotl(v1, 17);
            v1 ^= v2;
            v2 = std::rotl(v2, 32);
        }

        void rounds(int count)
        {
            for (int i = 0; i < count; ++i)
                round();
        }
    };

    // Shifts bytes in from the highest down, so the result doesn't depend on the host's byte order
    // or the pointer's alignment. Eight bytes must be readable.
    uint64_t load_le64(uint8_t const* bytes)
    {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | bytes[i];
        return value;
    }

}

SipHash128 siphash_128(
    std::span<uint8_t const> message, uint64_t k0, uint64_t k1, int compression_rounds, int finalization_rounds)
{
    State s {
        k0 ^ 0x736f6d6570736575ULL,
        k1 ^ 0x646f72616e646f6dULL ^ 0xee,
        k0 ^ 0x6c7967656e657261ULL,
        k1 ^ 0x7465646279746573ULL,
    };

    size_t const whole = message.size() & ~size_t { 7 };
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t const m = load_le64(message.data() + i);
        s.v3 ^= m;
        s.rounds(compression_rounds);
        s.v0 ^= m;
    }

    // Size modulo 256 in the top byte, up to seven leftover bytes below: of 13 bytes, 8 are whole
    // and bytes 8 to 12 land at bits 0 to 39. An empty message still gets this word.
    uint64_t last = uint64_t(message.size() & 0xff) << 56;
    for (size_t i = whole; i < message.size(); ++i)
        last |= uint64_t(message[i]) << (8 * (i - whole));
    s.v3 ^= last;
    s.rounds(compression_rounds);
    s.v0 ^= last;

    s.v2 ^= 0xee;
    s.rounds(finalization_rounds);
    uint64_t const first = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    s.rounds(finalization_rounds);
    uint64_t const second = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return { first, second };
}

} // namespace zephrin
