#pragma once

#include "base/assets/asset_table.h"
#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zephrin::asset_gen {

// The shape of a perfect hash index over a set of keys: the hash key that worked,
// one displacement pair per bucket (ceil(n / 5) buckets) and the slot of each key.
struct PerfectHashLayout {
    uint64_t hash_key = 0;
    std::vector<Displacement> displacements;
    // slots[i] is the slot of keys[i]; all distinct and below keys.size().
    std::vector<uint32_t> slots;
};

// Groups the keys into buckets and gives each bucket, largest first, the first
// displacement pair (d1 outer, d2 inner, both from 0) under which all its keys land
// on free slots. When some bucket finds no pair, the next hash key of a fixed sequence
// starting at `first_hash_key` is tried, so the result depends only on the keys.
// Fails on duplicate keys.
[[nodiscard]] ErrorOr<PerfectHashLayout> build_perfect_hash(std::span<std::string const> keys, uint64_t first_hash_key);

} // namespace zephrin::asset_gen
