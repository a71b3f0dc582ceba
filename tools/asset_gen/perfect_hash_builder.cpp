/*
 * Searches for a collision-free placement of n keys in exactly n slots. build_perfect_hash checks
 * the keys and then calls try_hash_key with one hash key after another until a layout comes back.
 * Each attempt keeps its state in local variables, so a failed one leaves nothing behind for the
 * next.
 */
#include "perfect_hash_builder.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

namespace zephrin::asset_gen {

namespace {

    // Counts the first hash key too. The limit turns a key set that never fits into an error
    // instead of an endless loop.
    constexpr int MAX_HASH_KEY_ATTEMPTS = 64;

    // Each result is the input of the next call, so the first key fixes the whole sequence. The
    // arithmetic wraps modulo 2^64, as unsigned types define.
    uint64_t next_hash_key(uint64_t key)
    {
        // splitmix64: a fixed, well-mixed sequence of candidates.
        uint64_t z = key + 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // Makes one attempt with a single hash key and returns nullopt if a bucket cannot be placed.
    // With no keys it succeeds with no slots.
    std::optional<PerfectHashLayout> try_hash_key(std::span<std::string const> keys, uint64_t hash_key)
    {
        auto const entry_count = static_cast<uint32_t>(keys.size());
        size_t const bucket_count = bucket_count_for(keys.size());

        std::vector<KeyHash> hashes;
        hashes.reserve(keys.size());
        std::vector<std::vector<uint32_t>> buckets(bucket_count);
        for (uint32_t i = 0; i < entry_count; ++i) {
            hashes.push_back(hash_index_key(keys[i], hash_key));
            buckets[hashes.back().g % bucket_count].push_back(i);
        }

        std::vector<uint32_t> order(bucket_count);
        std::iota(order.begin(), order.end(), 0);
        // Large buckets are the hardest to fit, so they go first while most slots are free. The
        // stable sort keeps equal sizes in index order, so sizes 2, 5, 2 give the order 1, 0, 2
        // with any standard library.
        std::stable_sort(
            order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

        PerfectHashLayout layout { hash_key, std::vector<Displacement>(bucket_count, Displacement { 0, 0 }),
            std::vector<uint32_t>(keys.size(), 0) };
        std::vector<bool> taken(entry_count, false);
        // Slots claimed by the pair under trial carry the trial's number, so a bucket's own
        // keys colliding with each other are caught without clearing anything.
        std::vector<uint64_t> trial_of_slot(entry_count, 0);
        // Raised before its first use, so the 0 in trial_of_slot means never claimed.
        uint64_t trial = 0;
        std::vector<uint32_t> trial_slots;

        for (uint32_t bucket : order) {
            auto const& members = buckets[bucket];
            // An empty bucket keeps the pair { 0, 0 } it was initialised with.
            if (members.empty())
                continue;
            bool placed = false;
            // Tries up to n * n pairs per bucket, 100 for 10 keys, and stops at the first that
            // fits.
            for (uint32_t d1 = 0; d1 < entry_count && !placed; ++d1) {
                for (uint32_t d2 = 0; d2 < entry_count && !placed; ++d2) {
                    ++trial;
                    trial_slots.clear();
                    bool fits = true;
                    for (uint32_t key : members) {
                        uint32_t const slot = displaced_slot(hashes[key], { d1, d2 }, entry_count);
                        // The first test finds slots held by earlier buckets, the second a clash
                        // within this bucket.
                        if (taken[slot] || trial_of_slot[slot] == trial) {
                            fits = false;
                            break;
                        }
                        trial_of_slot[slot] = trial;
                        trial_slots.push_back(slot);
                    }
                    if (!fits)
                        continue;
                    // Slots are taken only once the whole bucket fits, so a failed trial has
                    // nothing to undo. trial_slots was filled in the order of `members`, so the
                    // same index pairs a key with its slot.
                    layout.displacements[bucket] = { d1, d2 };
                    for (size_t i = 0; i < members.size(); ++i) {
                        taken[trial_slots[i]] = true;
                        layout.slots[members[i]] = trial_slots[i];
                    }
                    placed = true;
                }
            }
            // Buckets already placed are not moved to make room; the whole attempt is given up.
            if (!placed)
                return std::nullopt;
        }
        return layout;
    }

}

ErrorOr<PerfectHashLayout> build_perfect_hash(std::span<std::string const> keys, uint64_t first_hash_key)
{
    // Equal keys hash alike and land on the same slot under every pair, so without this check they
    // would use up all attempts and end in a less helpful error.
    std::unordered_set<std::string_view> seen;
    for (auto const& key : keys) {
        if (!seen.insert(key).second)
            return make_error("duplicate key " + key);
    }
    // Must precede try_hash_key, which narrows the key count to 32 bits.
    if (keys.size() > UINT32_MAX)
        return make_error("too many keys for a 32-bit index");

    uint64_t hash_key = first_hash_key;
    for (int attempt = 0; attempt < MAX_HASH_KEY_ATTEMPTS; ++attempt) {
        if (auto layout = try_hash_key(keys, hash_key))
            return std::move(*layout);
        hash_key = next_hash_key(hash_key);
    }
    return make_error("no hash key gives a perfect index for these keys");
}

} // namespace zephrin::asset_gen
