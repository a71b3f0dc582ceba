#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zephrin {

// The two 64-bit words of a 128-bit SipHash output, in the order the algorithm
// produces them.
struct SipHash128 {
    uint64_t first;
    uint64_t second;

    bool operator==(SipHash128 const&) const = default;
};

// SipHash with 128-bit output, keyed by two 64-bit words (k0 is the low half of the
// key as the reference implementation reads it from 16 little-endian bytes). The
// perfect hash indexes of the embedded interface use one compression round and three
// finalisation rounds; the round counts are parameters so the reference 2-4 vectors
// can check the same code. Pure and allocation-free.
SipHash128 siphash_128(
    std::span<uint8_t const> message, uint64_t k0, uint64_t k1, int compression_rounds, int finalization_rounds);

inline SipHash128 siphash13_128(std::string_view message, uint64_t k0, uint64_t k1)
{
    return siphash_128({ reinterpret_cast<uint8_t const*>(message.data()), message.size() }, k0, k1, 1, 3);
}

} // namespace zephrin
