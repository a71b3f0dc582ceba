#include "base/text/base64.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <random>

using zephrin::append_base64;
using zephrin::base64_decode;
using zephrin::base64_encode;

TEST(Base64, decoding_is_strict_about_alphabet_padding_and_stray_bits)
{
    EXPECT_EQ(base64_decode("aGk="), "hi");
    EXPECT_EQ(base64_decode("aGV5"), "hey");
    EXPECT_EQ(base64_decode("aA=="), "h");
    EXPECT_EQ(base64_decode(""), "");
    EXPECT_EQ(base64_decode("+/+/"), "\xfb\xff\xbf");
    for (std::string_view bad : { "aGk", "aG=k", "a===", "aGk=aGk=", "aGk*", "aGl=", "aB==", "aG k", "aGk=\n" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad));
    }
}

TEST(Base64, checked_decoding_names_the_first_broken_rule)
{
    using zephrin::base64_decode_checked;
    using zephrin::Base64Alphabet;
    struct Case {
        std::string_view text;
        Base64Alphabet alphabet;
        std::string_view error;
    };
    Case const cases[] = {
        { "abc!", Base64Alphabet::Standard, "Invalid symbol 33, offset 3." },
        { "a!c=aGk=", Base64Alphabet::Standard, "Invalid symbol 33, offset 1." },
        { "aGk=\n", Base64Alphabet::Standard, "Invalid symbol 10, offset 4." },
        { "!GkaG\n", Base64Alphabet::Standard, "Invalid symbol 33, offset 0." },
        { "!Gka\n", Base64Alphabet::Standard, "Invalid symbol 10, offset 4." },
        { "aGkaa", Base64Alphabet::Standard, "Invalid input length: 5" },
        { "aGk", Base64Alphabet::Standard, "Invalid padding" },
        { "aGk==", Base64Alphabet::Standard, "Invalid symbol 61, offset 3." },
        { "a===", Base64Alphabet::Standard, "Invalid symbol 61, offset 1." },
        { "aG=k", Base64Alphabet::Standard, "Invalid symbol 61, offset 2." },
        { "aG==aGk=", Base64Alphabet::Standard, "Invalid symbol 61, offset 2." },
        { "aB==", Base64Alphabet::Standard, "Invalid last symbol 66, offset 1." },
        { "aGl=", Base64Alphabet::Standard, "Invalid last symbol 108, offset 2." },
        { "-_-_", Base64Alphabet::Standard, "Invalid symbol 45, offset 0." },
        { "+/+/", Base64Alphabet::UrlSafe, "Invalid symbol 43, offset 0." },
    };
    for (auto const& [text, alphabet, error] : cases) {
        SCOPED_TRACE(text);
        auto decoded = base64_decode_checked(text, alphabet);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, error);
    }
    EXPECT_EQ(base64_decode_checked("", Base64Alphabet::Standard).value(), "");
    EXPECT_EQ(base64_decode_checked("aGV5aGk=").value(), "heyhi");
    EXPECT_EQ(base64_decode_checked("aA==").value(), "h");
    EXPECT_EQ(base64_decode_checked("-_-_", Base64Alphabet::UrlSafe).value(), "\xfb\xff\xbf");
}

TEST(Base64, encoding_pads_every_tail_length_and_the_strict_decoder_reads_it_back)
{
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    for (auto [bytes, text] : { Case { "", "" }, Case { "h", "aA==" }, Case { "hi", "aGk=" }, Case { "hey", "aGV5" },
             Case { "\xfb\xff\xbf", "+/+/" }, Case { std::string_view("\0\0", 2), "AAA=" } }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    }
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte += static_cast<char>(b);
    EXPECT_EQ(base64_decode(base64_encode(every_byte)), every_byte);
}

// Long texts are encoded 24 or 48 bytes a step where the processor can; every length around
// those steps, and a body's piece, must read as OpenSSL's encoder writes them, after
// whatever the text held before.
TEST(Base64, every_length_encodes_as_openssl_does_appended_to_the_text_before)
{
    std::mt19937 random(68);
    std::string bytes(100 * 1024 + 7, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 200; ++length)
        lengths.push_back(length);
    lengths.push_back(bytes.size());
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        std::string expected((length + 2) / 3 * 4 + 1, '\0');
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
            reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(length));
        expected.resize(static_cast<size_t>(written));
        std::string text = "head:";
        append_base64(text, std::string_view(bytes).substr(0, length));
        ASSERT_EQ(text, "head:" + expected);
    }
}

// A step of the encoder loads more bytes than it encodes; near the end of the input it
// must give way to the group-at-a-time loop rather than read past the last byte. Each
// input here is a block of exactly its length, so a read beyond it shows in the
// sanitizer's build, and every symbol written is checked too.
TEST(Base64, encoding_reads_no_byte_past_the_input)
{
    std::mt19937 random(69);
    for (size_t length = 1; length <= 100; ++length) {
        SCOPED_TRACE(length);
        auto block = std::make_unique<char[]>(length);
        for (size_t i = 0; i < length; ++i)
            block[i] = static_cast<char>(random());
        std::string_view const bytes(block.get(), length);
        std::string expected((length + 2) / 3 * 4 + 1, '\0');
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
            reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(length));
        expected.resize(static_cast<size_t>(written));
        ASSERT_EQ(base64_encode(bytes), expected);
    }
}

// The plain decoder walks whole groups at a time and the checked one symbol by symbol;
// both state the same rules, so they must take the same texts and read them alike.
TEST(Base64, the_plain_and_the_checked_decoders_take_the_same_texts)
{
    // In the last group: symbols whose values leave different low bits set (for the
    // stray-bit rule), padding and a byte outside the alphabet; before it, fewer.
    std::string_view const last_group = "AQgB/=*";
    std::string_view const earlier = "A/=*";
    std::string text;
    for (size_t length = 0; length <= 8; ++length) {
        size_t const last_start = length < 4 ? 0 : length - 4;
        size_t combinations = 1;
        for (size_t i = 0; i < length; ++i)
            combinations *= i < last_start ? earlier.size() : last_group.size();
        text.assign(length, ' ');
        for (size_t n = 0; n < combinations; ++n) {
            size_t rest = n;
            for (size_t i = 0; i < length; ++i) {
                auto const& symbols = i < last_start ? earlier : last_group;
                text[i] = symbols[rest % symbols.size()];
                rest /= symbols.size();
            }
            auto plain = base64_decode(text);
            auto checked = zephrin::base64_decode_checked(text);
            ASSERT_EQ(plain.has_value(), checked.has_value()) << '"' << text << '"';
            if (plain) {
                ASSERT_EQ(*plain, *checked) << '"' << text << '"';
            }
        }
    }
}
