/*
 * Checks a 128-bit SipHash with selectable round counts against fixed digests and against OpenSSL,
 * then the index arithmetic built on it. The hash tests share one key and prefixes of one message,
 * and compare digests as hex text. The index tests follow a key from its hash to a bucket, from
 * there to a displacement pair, and with that pair to a slot.
 */
#include "base/assets/asset_table.h"
#include "base/assets/siphash.h"

#include <array>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <string>

using namespace zephrin;

namespace {

// The bytes of a 128-bit output as the reference implementation prints them: each
// word little-endian, the first word first.
std::string output_hex(SipHash128 hash)
{
    std::string hex;
    for (uint64_t word : { hash.first, hash.second }) {
        for (int i = 0; i < 8; ++i) {
            // Two hex digits and the terminating zero.
            char buffer[3];
            // The shift takes byte i from the low end: the word 0x0102 prints as "02", "01" and
            // then six times "00".
            std::snprintf(buffer, sizeof buffer, "%02x", unsigned((word >> (8 * i)) & 0xff));
            hex += buffer;
        }
    }
    return hex;
}

// The reference key 00 01 .. 0f, read as two little-endian words.
constexpr uint64_t K0 = 0x0706050403020100ULL;
// K0 and K1 must stay equal to the 16 key bytes that openssl_siphash_hex fills in, or the two
// digests would be made under different keys.
constexpr uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

// Byte i holds the value i. The tests hash prefixes of this array, so 64 is the longest length
// they can ask for.
std::array<uint8_t, 64> reference_message()
{
    std::array<uint8_t, 64> message;
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i);
    return message;
}

// Computes the same digest through OpenSSL's EVP_MAC interface. If init, update or final fails,
// the result stays empty; output_hex gives 32 digits, so the comparison then fails instead of
// hiding the error.
std::string openssl_siphash_hex(std::span<uint8_t const> message, unsigned compression, unsigned finalization)
{
    uint8_t key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(i);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    size_t size = 16;
    // The entries keep pointers to size, compression and finalization, so those variables have to
    // live until the init call has read them.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t("size", &size),
        OSSL_PARAM_construct_uint("c-rounds", &compression),
        OSSL_PARAM_construct_uint("d-rounds", &finalization),
        OSSL_PARAM_construct_end(),
    };
    std::string hex;
    uint8_t out[16];
    size_t out_length = 0;
    // The output size and the round counts go in with the key, before any data is absorbed. The
    // chain stops at the first call that fails.
    if (EVP_MAC_init(context, key, sizeof key, params) && EVP_MAC_update(context, message.data(), message.size())
        && EVP_MAC_final(context, out, &out_length, sizeof out)) {
        for (size_t i = 0; i < out_length; ++i) {
            char buffer[3];
            std::snprintf(buffer, sizeof buffer, "%02x", out[i]);
            hex += buffer;
        }
    }
    // Reached after a failure too, since a failed step only skips the hex output.
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    return hex;
}

}

// The lengths sit at the edges of the 8-byte words: 7 and 15 leave the longest tail, 8 and 16
// leave none, and 63 is seven full words and a tail of 7.
TEST(AssetSipHash, known_answers_of_siphash_1_3_and_the_reference_2_4)
{
    struct Case {
        int compression;
        int finalization;
        size_t length;
        char const* expected;
    };
    // 2-4 from the reference implementation's 128-bit vectors; 1-3 from OpenSSL's
    // independent implementation with the same key and message.
    Case const cases[] = {
        { 2, 4, 0, "a3817f04ba25a8e66df67214c7550293" },
        { 2, 4, 1, "da87c1d86b99af44347659119b22fc45" },
        { 2, 4, 8, "3b62a9ba6258f5610f83e264f31497b4" },
        { 2, 4, 63, "5150d1772f50834a503e069a973fbd7c" },
        { 1, 3, 0, "e77ebcb22788a5befd62db6add303001" },
        { 1, 3, 1, "fc6f370460d3eda85e0573cc2b2ff063" },
        { 1, 3, 7, "1084b923f2aae0c3a62f2ec80848ab77" },
        { 1, 3, 8, "aa12fee1d5e3dab4724f16ab35f9c799" },
        { 1, 3, 15, "c17e5505b2bd526c2921cdec1e7e0109" },
        { 1, 3, 16, "d0a8d95715518eebb513b0f83d9e1793" },
        { 1, 3, 63, "4c5800e34efe426f079f6b0aa75260ad" },
    };
    auto const message = reference_message();
    for (auto const& c : cases) {
        SipHash128 const hash = siphash_128(std::span(message).first(c.length), K0, K1, c.compression, c.finalization);
        EXPECT_EQ(output_hex(hash), c.expected) << c.compression << "-" << c.finalization << " length " << c.length;
    }
}

// Lengths 0 to 64 meet each tail of 0 to 7 bytes at least eight times, behind a growing number of
// full words.
TEST(AssetSipHash, siphash_1_3_agrees_with_openssl_for_every_tail_length)
{
    auto const message = reference_message();
    for (size_t length = 0; length <= message.size(); ++length) {
        auto const bytes = std::span(message).first(length);
        EXPECT_EQ(output_hex(siphash_128(bytes, K0, K1, 1, 3)), openssl_siphash_hex(bytes, 1, 3)) << length;
    }
}

TEST(AssetSipHash, index_page_lands_in_bucket_232_and_slot_1463_of_the_interface_shape)
{
    // Bucket 232 and slot 1463 below depend on this key; with another one they have to be worked
    // out again.
    constexpr uint64_t HASH_KEY = 0xe207de9eb6020399ULL;
    KeyHash const hash = hash_index_key("/index.html", HASH_KEY);
    EXPECT_EQ(hash.g % 345, 232u);

    // The shape of the interface's asset index: 1,725 entries in 345 buckets, with the
    // pair (1, 367) in the bucket of "/index.html".
    ASSERT_EQ(bucket_count_for(1725), 345u);
    // The other pairs stay (0, 0), so slot_of has to read entry 232 to get (1, 367).
    std::vector<Displacement> displacements(345, Displacement { 0, 0 });
    displacements[232] = { 1, 367 };
    // Only the number of slots matters here; their contents stay at their defaults.
    std::vector<AssetSlot> entries(1725, AssetSlot {});
    PerfectHashIndex<AssetSlot> const index { HASH_KEY, displacements, entries };
    EXPECT_EQ(index.slot_of("/index.html"), 1463u);
    // The same slot worked out without the index, which tells an error in the arithmetic from one
    // in the bucket lookup.
    EXPECT_EQ(displaced_slot(hash, { 1, 367 }, 1725), 1463u);
}

// In 64 bits the first sum would be 12884901888, which leaves 5 modulo 7. The expected 0 therefore
// comes out only if the sum wraps before the remainder is taken.
TEST(AssetSipHash, slot_arithmetic_wraps_at_32_bits_before_the_reduction)
{
    KeyHash const hash { 0, 0xffffffffu, 0xffffffffu };
    // 3 + 0xffffffff * 2 + 0xffffffff = 3 + 0x1fffffffe + 0xffffffff -> 0 modulo 2^32.
    EXPECT_EQ(displaced_slot(hash, { 2, 3 }, 7), 0u);
    // Nothing wraps here: 1 + 10 * 3 + 5 is 36, and 36 % 7 is 1.
    EXPECT_EQ(displaced_slot({ 0, 10, 5 }, { 3, 1 }, 7), (1u + 30u + 5u) % 7u);
}

// Rounding up gives a table with any entries at least one bucket. No entries means no buckets, so
// a lookup must not take a remainder by the bucket count of an empty table.
TEST(AssetSipHash, bucket_count_is_a_fifth_rounded_up)
{
    EXPECT_EQ(bucket_count_for(0), 0u);
    EXPECT_EQ(bucket_count_for(1), 1u);
    EXPECT_EQ(bucket_count_for(2), 1u);
    EXPECT_EQ(bucket_count_for(5), 1u);
    EXPECT_EQ(bucket_count_for(6), 2u);
}
