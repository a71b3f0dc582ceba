#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zephrin {

// The interface that the program carries inside itself: every file of the front-end
// folder as a Brotli stream, found through a perfect hash index, together with the
// content-security-policy hash sources that let its scripts run.
//
// All of it is constant data in the program image, laid out by the asset generator
// (tools/asset_gen). The types below are the stored layout (host byte order; the
// generator runs on the machine that builds the program) and the views over it. A
// table holds only locations and sizes: making one reads nothing, and every operation
// is safe from any number of threads at once.

struct Displacement {
    uint32_t d1;
    uint32_t d2;
};

// A UTF-8 text in the table's string pool.
struct StoredText {
    uint32_t offset;
    uint32_t length;
};

enum class HashSourceKind : uint32_t {
    Script = 0,
    Style = 1,
};

struct StoredHashSource {
    HashSourceKind kind;
    StoredText text;
};

struct AssetSlot {
    StoredText key;
    // The Brotli stream in the table's stream area; identical files share one.
    uint32_t stream_offset;
    uint32_t stream_length;
};

struct PageSlot {
    StoredText key;
    // A run of the table's page hash pool, in document order.
    uint32_t first_hash;
    uint32_t hash_count;
};

struct HashSource {
    HashSourceKind kind;
    // "'sha256-<base64>'", ready to go into a policy.
    std::string_view text;

    bool operator==(HashSource const&) const = default;
};

// Where a key falls: the bucket selector and the two words that, with the bucket's
// displacement pair, give the slot.
struct KeyHash {
    uint32_t g;
    uint32_t f1;
    uint32_t f2;
};

KeyHash hash_index_key(std::string_view key, uint64_t hash_key);

inline uint32_t displaced_slot(KeyHash hash, Displacement displacement, uint32_t entry_count)
{
    // Wrapping 32-bit arithmetic, then reduced to the table size.
    uint32_t const mixed = displacement.d2 + hash.f1 * displacement.d1 + hash.f2;
    return mixed % entry_count;
}

inline size_t bucket_count_for(size_t entry_count) { return (entry_count + 4) / 5; }

// A perfect hash index over constant slots. A look-up hashes the key once, reads one
// displacement pair and compares one stored key; it never allocates.
template<typename Slot> struct PerfectHashIndex {
    uint64_t hash_key = 0;
    std::span<Displacement const> displacements;
    std::span<Slot const> entries;

    // The slot the key would occupy (no key comparison); entries must not be empty.
    uint32_t slot_of(std::string_view key) const
    {
        KeyHash const hash = hash_index_key(key, hash_key);
        Displacement const d = displacements[hash.g % displacements.size()];
        return displaced_slot(hash, d, static_cast<uint32_t>(entries.size()));
    }
};

// The generator's output file: this header, then each area at its offset, each
// aligned to 8 bytes. Counts are elements (bytes for the string pool and the streams).
struct AssetImageArea {
    uint64_t offset;
    uint64_t count;
};

struct AssetImageHeader {
    static constexpr char MAGIC[8] = { 'Z', 'P', 'H', 'A', 'S', 'S', 'E', 'T' };
    static constexpr uint32_t VERSION = 1;

    char magic[8];
    uint32_t version;
    uint32_t reserved;
    uint64_t asset_hash_key;
    uint64_t page_hash_key;
    AssetImageArea asset_displacements;
    AssetImageArea asset_slots;
    AssetImageArea script_hashes;
    AssetImageArea page_displacements;
    AssetImageArea page_slots;
    AssetImageArea page_hash_pool;
    AssetImageArea strings;
    AssetImageArea streams;
};

struct InterfaceAssetTable {
    PerfectHashIndex<AssetSlot> assets;
    // Sorted by text in byte order; identical scripts stand twice.
    std::span<StoredHashSource const> script_hashes;
    PerfectHashIndex<PageSlot> pages;
    std::span<StoredHashSource const> page_hash_pool;
    std::span<char const> strings;
    std::span<uint8_t const> streams;

    // Views a generated image held in memory (the generator's output file, read by a
    // test or a tool). Checks every offset, so a damaged image is refused rather than
    // read out of bounds. The program itself never calls this: its table is made from
    // symbols of the image at compile time.
    [[nodiscard]] static ErrorOr<InterfaceAssetTable> from_image(std::span<uint8_t const> image);

    // The stored (compressed) stream of a path; no allocation.
    std::optional<std::span<uint8_t const>> find_stream(std::string_view path) const;
    bool contains(std::string_view path) const { return find_stream(path).has_value(); }

    // The file's bytes, decoded anew on every call into a buffer of the caller's own.
    // A stream that does not decode is treated like an absent file.
    std::optional<std::vector<uint8_t>> read(std::string_view path) const;

    // Every stored path, in slot order.
    std::vector<std::string_view> paths() const;

    std::vector<HashSource> script_hash_sources() const;

    // The hash sources of a page's inline scripts in document order; nothing for a path
    // that is not a page of the table.
    std::optional<std::vector<HashSource>> page_hash_sources(std::string_view page) const;

    std::string_view text(StoredText stored) const { return { strings.data() + stored.offset, stored.length }; }
    HashSource hash_source(StoredHashSource const& stored) const { return { stored.kind, text(stored.text) }; }
};

// Decodes a whole Brotli stream; nothing when it is damaged or truncated.
std::optional<std::vector<uint8_t>> brotli_decode(std::span<uint8_t const> stream);

// The window size (log2 of bytes) that a Brotli stream's header declares.
std::optional<int> brotli_window_bits(std::span<uint8_t const> stream);

// The table the program was built with. Defined by the generated zephrin_asset_blob
// target, which only the program (and tests that ask for it) links.
InterfaceAssetTable const& embedded_interface_assets();

} // namespace zephrin
