/*
 * Checks the Brotli helpers and the loading of an asset table from a binary image. The helper
 * tests feed short handwritten streams to the window size reader and the decoder. The image tests
 * build on empty_image, a valid header whose areas hold nothing: it must load and find nothing,
 * and each variant with one thing wrong must be refused by from_image.
 */
#include "base/assets/asset_table.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace zephrin;

// Bits count from the low end. 0x3b is 0011 1011: the lowest bit is 1 and the next three are 101,
// or 5, so the window is 17 + 5 = 22. In 0x21 those three are 000, so the next three, 010, decide:
// 8 + 2 = 10. In 0x06 the lowest bit is 0, which alone means 16.
TEST(AssetTable, window_bits_are_read_from_the_stream_header)
{
    struct Case {
        std::vector<uint8_t> stream;
        std::optional<int> bits;
    };
    Case const cases[] = {
        // A 22-bit window, last and empty meta-block: the stream of an empty file.
        { { 0x3b }, 22 },
        { { 0x06 }, 16 },
        // The 3-bit form: 18 to 24.
        { { 0x03 }, 18 },
        { { 0x0f }, 24 },
        // The 7-bit form: 17, and 10 to 15.
        { { 0x01 }, 17 },
        { { 0x21 }, 10 },
        { { 0x71 }, 15 },
        // The large-window form carries the size in the next byte.
        { { 0x11, 0x1e }, 30 },
        { { 0x11 }, std::nullopt },
        { {}, std::nullopt },
    };
    // An empty stream has no first byte to print, so its row is labelled -1.
    for (auto const& c : cases)
        EXPECT_EQ(brotli_window_bits(c.stream), c.bits) << int(c.stream.empty() ? -1 : c.stream[0]);
}

// The first check tells an empty result from a failure: 0x3b decodes to zero bytes and succeeds.
// The same byte followed by 0x00 fails, because leftover input counts as damage.
TEST(AssetTable, damaged_streams_do_not_decode)
{
    ASSERT_EQ(brotli_decode(std::vector<uint8_t> { 0x3b }), std::vector<uint8_t> {});
    // Truncated, garbage, and a whole stream followed by extra bytes.
    EXPECT_FALSE(brotli_decode(std::vector<uint8_t> {}));
    EXPECT_FALSE(brotli_decode(std::vector<uint8_t> { 0x0b, 0x02, 0x80 }));
    EXPECT_FALSE(brotli_decode(std::vector<uint8_t> { 0xff, 0xff, 0xff, 0xff }));
    EXPECT_FALSE(brotli_decode(std::vector<uint8_t> { 0x3b, 0x00 }));
}

namespace {

// A zeroed buffer held in 64-bit words, so its storage is aligned for viewing the start as a
// header.
struct alignas(8) RawImage {
    std::vector<uint64_t> words;

    // Rounds up to whole words: 9 bytes take two words, and bytes() then reports 16.
    explicit RawImage(size_t bytes)
        : words((bytes + 7) / 8, 0)
    {
    }
    std::span<uint8_t const> bytes() const
    {
        return { reinterpret_cast<uint8_t const*>(words.data()), words.size() * 8 };
    }
    // Refers into the buffer, so bytes() shows what is written through it. The image must be at
    // least as large as the header.
    AssetImageHeader& header() { return *reinterpret_cast<AssetImageHeader*>(words.data()); }
};

// Each of the eight areas starts right behind the header with a count of zero. Zeroed areas would
// instead point at offset 0, inside the header.
RawImage empty_image()
{
    RawImage image(sizeof(AssetImageHeader));
    std::memcpy(image.header().magic, AssetImageHeader::MAGIC, 8);
    image.header().version = AssetImageHeader::VERSION;
    for (auto* area : { &image.header().asset_displacements, &image.header().asset_slots, &image.header().script_hashes,
             &image.header().page_displacements, &image.header().page_slots, &image.header().page_hash_pool,
             &image.header().strings, &image.header().streams })
        *area = { sizeof(AssetImageHeader), 0 };
    return image;
}

}

// With no entries there are no buckets either, so all three lookups must return before they pick
// one.
TEST(AssetTable, an_empty_table_finds_nothing)
{
    auto image = empty_image();
    auto table = InterfaceAssetTable::from_image(image.bytes());
    // The checks below dereference table, so a refused image has to end the test here.
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_FALSE(table->contains("/index.html"));
    EXPECT_FALSE(table->read("/index.html"));
    EXPECT_FALSE(table->page_hash_sources("/index.html"));
    EXPECT_TRUE(table->paths().empty());
}

TEST(AssetTable, damaged_images_are_refused)
{
    EXPECT_FALSE(InterfaceAssetTable::from_image({}));
    {
        auto image = empty_image();
        image.header().magic[0] = 'X';
        EXPECT_FALSE(InterfaceAssetTable::from_image(image.bytes()));
    }
    {
        auto image = empty_image();
        // Claims one item behind the header, though the image was made only as long as the header.
        image.header().streams = { sizeof(AssetImageHeader), 1 };
        EXPECT_FALSE(InterfaceAssetTable::from_image(image.bytes()));
    }
    {
        // One slot whose key lies beyond the string pool.
        RawImage image(sizeof(AssetImageHeader) + 8 + sizeof(AssetSlot));
        // The larger image has room for the displacement pair and the slot, so both areas lie
        // inside it and the slot's key is what remains to be refused.
        auto const base = empty_image();
        std::memcpy(image.words.data(), base.words.data(), sizeof(AssetImageHeader));
        image.header().asset_displacements = { sizeof(AssetImageHeader), 1 };
        image.header().asset_slots = { sizeof(AssetImageHeader) + 8, 1 };
        // The key takes 4 bytes from offset 0 of a string pool whose count is 0.
        AssetSlot const slot { { 0, 4 }, 0, 0 };
        std::memcpy(reinterpret_cast<uint8_t*>(image.words.data()) + sizeof(AssetImageHeader) + 8, &slot, sizeof slot);
        EXPECT_FALSE(InterfaceAssetTable::from_image(image.bytes()));
    }
    {
        // Entries without their displacement pairs.
        auto image = empty_image();
        // Declares zero slots but one displacement pair, while bucket_count_for(0) is 0.
        image.header().asset_slots = { sizeof(AssetImageHeader), 0 };
        image.header().asset_displacements = { sizeof(AssetImageHeader), 1 };
        EXPECT_FALSE(InterfaceAssetTable::from_image(image.bytes()));
    }
}
