/*
 * Finds files in the asset image, checks an image before it is used, and decodes the Brotli
 * streams it holds. A look-up hashes the path to one slot, compares the key stored there, and
 * follows the slot's offsets into the shared areas. Those offsets are not checked again at
 * look-up, so from_image has to verify them all before it returns a table. Tables hold views into
 * the image, which must therefore outlive them and whatever texts or streams they hand out; only
 * decoded files are copies.
 */
#include "base/assets/asset_table.h"

#include "base/assets/siphash.h"

#include <algorithm>
#include <brotli/decode.h>
#include <cstring>
#include <memory>

namespace zephrin {

KeyHash hash_index_key(std::string_view key, uint64_t hash_key)
{
    // The first key word is 0 and the second the index's own key; only the key's bytes
    // are hashed, with no length prefix or terminator.
    SipHash128 const hash = siphash13_128(key, 0, hash_key);
    // The upper half of the second hash word is dropped. The stored displacements and slot
    // positions depend on this exact split, so a change here must be matched by whatever builds
    // the index.
    return {
        static_cast<uint32_t>(hash.first >> 32),
        static_cast<uint32_t>(hash.first),
        static_cast<uint32_t>(hash.second),
    };
}

namespace {

    // An unknown key lands on some slot too, so the stored key has to be compared before the slot
    // counts as a match.
    template<typename Slot>
    Slot const* find_slot(PerfectHashIndex<Slot> const& index, std::span<char const> strings, std::string_view key)
    {
        // slot_of takes remainders by both sizes, so neither may be zero.
        if (index.entries.empty() || index.displacements.empty())
            return nullptr;
        Slot const& slot = index.entries[index.slot_of(key)];
        // Equal lengths are also what keeps the comparison below within the stored key.
        if (slot.key.length != key.size())
            return nullptr;
        // An empty view may have a null data pointer, which memcmp must not be given even for zero
        // bytes.
        if (key.empty() || std::memcmp(strings.data() + slot.key.offset, key.data(), key.size()) == 0)
            return &slot;
        return nullptr;
    }

    // Written as a subtraction so that no sum can wrap. In a pool of 10, offset 8 with length 2
    // passes and length 3 fails; offset 10 with length 0 passes. It also serves for ranges of
    // streams and hash sources.
    bool text_in_bounds(StoredText text, size_t pool_size)
    {
        return text.offset <= pool_size && text.length <= pool_size - text.offset;
    }

    template<typename T>
    ErrorOr<std::span<T const>> area_of(std::span<uint8_t const> image, AssetImageArea area, char const* name)
    {
        static_assert(alignof(T) <= 8);
        // The offset is compared first so the subtraction cannot go below zero, and dividing
        // avoids an overflow from a huge count. With 100 bytes and offset 40, at most 60 / 8 = 7
        // displacement pairs fit.
        if (area.offset % 8 != 0 || area.offset > image.size() || area.count > (image.size() - area.offset) / sizeof(T))
            return make_error(std::string("asset image: the area of ") + name + " lies outside the image");
        return std::span<T const>(reinterpret_cast<T const*>(image.data() + area.offset), area.count);
    }

}

ErrorOr<InterfaceAssetTable> InterfaceAssetTable::from_image(std::span<uint8_t const> image)
{
    AssetImageHeader header;
    if (image.size() < sizeof header)
        return make_error("asset image: shorter than its header");
    // The areas are read in place through typed pointers. Their offsets are multiples of 8, so the
    // start of the image must be aligned as well.
    if (reinterpret_cast<uintptr_t>(image.data()) % 8 != 0)
        return make_error("asset image: not aligned to 8 bytes");
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.magic, AssetImageHeader::MAGIC, sizeof header.magic) != 0
        || header.version != AssetImageHeader::VERSION)
        return make_error("asset image: unknown format");

    InterfaceAssetTable table;
    table.assets.hash_key = header.asset_hash_key;
    table.assets.displacements = TRY(area_of<Displacement>(image, header.asset_displacements, "asset displacements"));
    table.assets.entries = TRY(area_of<AssetSlot>(image, header.asset_slots, "asset slots"));
    table.script_hashes = TRY(area_of<StoredHashSource>(image, header.script_hashes, "script hashes"));
    table.pages.hash_key = header.page_hash_key;
    table.pages.displacements = TRY(area_of<Displacement>(image, header.page_displacements, "page displacements"));
    table.pages.entries = TRY(area_of<PageSlot>(image, header.page_slots, "page slots"));
    table.page_hash_pool = TRY(area_of<StoredHashSource>(image, header.page_hash_pool, "page hash sources"));
    table.strings = TRY(area_of<char>(image, header.strings, "strings"));
    table.streams = TRY(area_of<uint8_t>(image, header.streams, "streams"));

    // The bucket count is part of the hashing: 12 entries need (12 + 4) / 5 = 3 pairs, and another
    // number would send keys to other buckets.
    if (table.assets.displacements.size() != bucket_count_for(table.assets.entries.size())
        || table.pages.displacements.size() != bucket_count_for(table.pages.entries.size()))
        return make_error("asset image: wrong number of displacement pairs");
    // find_stream and text() cut their ranges without a check and rely on this loop.
    for (auto const& slot : table.assets.entries) {
        if (!text_in_bounds(slot.key, table.strings.size())
            || !text_in_bounds({ slot.stream_offset, slot.stream_length }, table.streams.size()))
            return make_error("asset image: an asset slot points outside the image");
    }
    for (auto const& slot : table.pages.entries) {
        if (!text_in_bounds(slot.key, table.strings.size())
            || !text_in_bounds({ slot.first_hash, slot.hash_count }, table.page_hash_pool.size()))
            return make_error("asset image: a page slot points outside the image");
    }
    // Page slots select runs of the second pool, so checking the whole pool covers each run.
    for (auto const& pool : { table.script_hashes, table.page_hash_pool }) {
        for (auto const& source : pool) {
            if (!text_in_bounds(source.text, table.strings.size()))
                return make_error("asset image: a hash source points outside the image");
        }
    }
    return table;
}

std::optional<std::span<uint8_t const>> InterfaceAssetTable::find_stream(std::string_view path) const
{
    AssetSlot const* slot = find_slot(assets, strings, path);
    if (!slot)
        return std::nullopt;
    // Points at the compressed bytes inside the image; nothing is copied.
    return streams.subspan(slot->stream_offset, slot->stream_length);
}

std::optional<std::vector<uint8_t>> InterfaceAssetTable::read(std::string_view path) const
{
    auto stream = find_stream(path);
    if (!stream)
        return std::nullopt;
    return brotli_decode(*stream);
}

std::vector<std::string_view> InterfaceAssetTable::paths() const
{
    std::vector<std::string_view> result;
    result.reserve(assets.entries.size());
    for (auto const& slot : assets.entries)
        result.push_back(text(slot.key));
    return result;
}

std::vector<HashSource> InterfaceAssetTable::script_hash_sources() const
{
    std::vector<HashSource> result;
    result.reserve(script_hashes.size());
    for (auto const& stored : script_hashes)
        result.push_back(hash_source(stored));
    return result;
}

// A known page without hash sources gives an empty list, which is distinct from the nothing
// returned for an unknown page.
std::optional<std::vector<HashSource>> InterfaceAssetTable::page_hash_sources(std::string_view page) const
{
    PageSlot const* slot = find_slot(pages, strings, page);
    if (!slot)
        return std::nullopt;
    std::vector<HashSource> result;
    result.reserve(slot->hash_count);
    for (auto const& stored : page_hash_pool.subspan(slot->first_hash, slot->hash_count))
        result.push_back(hash_source(stored));
    return result;
}

std::optional<std::vector<uint8_t>> brotli_decode(std::span<uint8_t const> stream)
{
    // Owns the decoder, so every return below releases it; a null decoder is never passed to the
    // deleter.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;

    std::vector<uint8_t> output;
    // Interface files compress about three to one; start near the final size so most
    // decodes grow the buffer once at most.
    output.resize(std::max<size_t>(stream.size() * 4, 256));
    size_t produced = 0;
    uint8_t const* next_in = stream.data();
    size_t available_in = stream.size();
    for (;;) {
        // Recomputed on each round because growing the vector may move its bytes. The input
        // pointer and count carry over, as the decoder continues where it stopped.
        uint8_t* next_out = output.data() + produced;
        size_t available_out = output.size() - produced;
        BrotliDecoderResult const result
            = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder lowers `available_out` by what it wrote: a buffer of 400 with 150 left means
        // 250 bytes so far, counting all rounds.
        produced = output.size() - available_out;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean a damaged entry.
            if (available_in != 0)
                return std::nullopt;
            output.resize(produced);
            return output;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            // Doubling keeps the number of rounds small: a stream of 100 bytes starts with 400,
            // then gets 800. The bytes already written are kept.
            output.resize(output.size() * 2);
            break;
        // The whole stream was handed over at the start, so a request for more input means it is
        // cut short.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

// Reads only the header and decodes nothing, so an answer does not mean that the rest of the
// stream is intact.
std::optional<int> brotli_window_bits(std::span<uint8_t const> stream)
{
    if (stream.empty())
        return std::nullopt;
    // The first bits of the stream header, least significant first.
    uint8_t const first = stream[0];
    if ((first & 1) == 0)
        return 16;
    // For a first byte of 0x0B the low bit is set and the next three bits give 5, so the window is
    // 17 + 5 = 22 bits.
    if (int const n = (first >> 1) & 7; n != 0)
        return 17 + n;
    int const m = (first >> 4) & 7;
    if (m == 1) {
        // The large-window extension: six more bits in the next byte.
        if (stream.size() < 2)
            return std::nullopt;
        return stream[1] & 0x3f;
    }
    if (m == 0)
        return 17;
    // Here `m` is 2 to 7, giving 10 to 15 bits; a first byte of 0x21 has m = 2 and so gives 10.
    return 8 + m;
}

} // namespace zephrin
