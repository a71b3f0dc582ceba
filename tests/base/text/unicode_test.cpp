/*
 * Checks the UTF-8 helpers: decoding with replacement, stepping by character, UTF-16 length, white
 * space, case mapping and normalization. Inputs are written as raw bytes, so a row can hold
 * sequences that are not well-formed. The tests of the decoders agree on one rule: an ill-formed
 * stretch becomes one U+FFFD for each maximal subpart, and reading goes on right after it. Some
 * expectations tie two functions together, such as validity to unchanged decoding, so a change to
 * one of them can fail through the other.
 */
#include "base/text/unicode.h"

#include <gtest/gtest.h>

using namespace zephrin;

TEST(Unicode, lossy_decoding_replaces_each_maximal_ill_formed_subpart)
{
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    // U+FFFD, the replacement character, in its three bytes of UTF-8.
    std::string_view const R = "\xEF\xBF\xBD";
    // Some literals are split in two because a \x escape takes every hex digit that follows:
    // "\xFFb" would be one escape. In F4 90 80 80 the 90 is too high to follow F4, so F4 stands
    // alone and the three bytes after it are refused one by one, which gives four replacements.
    Case const cases[] = {
        { "plain", "plain" },
        { "\xC3\xA9", "\xC3\xA9" },
        { "a\xFF"
          "b",
            "a\xEF\xBF\xBD"
            "b" },
        // A truncated three-byte sequence is one subpart.
        { "\xE2\x82"
          "x",
            "\xEF\xBF\xBD"
            "x" },
        // An overlong lead and a surrogate are refused byte by byte.
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xF0\x9F\x98", "\xEF\xBF\xBD" },
        { "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(unicode::decode_utf8_lossy(c.bytes), c.text);
        // A text is valid exactly when lossy decoding has nothing to replace and gives the same
        // bytes back.
        EXPECT_EQ(unicode::is_valid_utf8(c.bytes), c.bytes == c.text);
    }
    EXPECT_EQ(unicode::decode_utf8_lossy("\x80"), R);
}

TEST(Unicode, a_step_gives_the_first_character_its_length_and_its_scalar_value)
{
    struct Case {
        std::string_view bytes;
        size_t length;
        bool valid;
        char32_t code_point;
    };
    // The length is how far a caller moves on, for a bad sequence too: E2 82 is one truncated
    // subpart of 2 bytes, while ED A0 80 yields 1, as A0 cannot follow ED.
    Case const cases[] = {
        { "ab", 1, true, U'a' },
        { "\xC3\xA9x", 2, true, U'\u00E9' },
        { "\xE2\x80\xAF", 3, true, U'\u202F' },
        { "\xF0\x9F\x98\x80", 4, true, U'\U0001F600' },
        { "\xF4\x8F\xBF\xBF", 4, true, U'\U0010FFFF' },
        { "\xE2\x82", 2, false, U'\uFFFD' },
        { "\xC0\x80", 1, false, U'\uFFFD' },
        { "\xED\xA0\x80", 1, false, U'\uFFFD' },
        { "\xFF", 1, false, U'\uFFFD' },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        auto step = unicode::utf8_step(c.bytes);
        EXPECT_EQ(step.length, c.length);
        EXPECT_EQ(step.valid, c.valid);
        // Compared as integers, so that a failure prints numbers.
        EXPECT_EQ(static_cast<uint32_t>(step.code_point), static_cast<uint32_t>(c.code_point));
    }
}

TEST(Unicode, code_points_read_each_ill_formed_subpart_as_one_replacement_and_write_back)
{
    struct Case {
        std::string_view bytes;
        std::u32string_view code_points;
    };
    Case const cases[] = {
        { "", U"" },
        { "a\xC3\xA9\xE2\x80\xAF\xF0\x9F\x98\x80", U"a\u00E9\u202F\U0001F600" },
        // A truncated sequence is one subpart; an overlong form, a surrogate and a value
        // above U+10FFFF are refused byte by byte.
        { "\xE2\x82x", U"\uFFFDx" },
        { "\xC0\xAF", U"\uFFFD\uFFFD" },
        { "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD" },
        { "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD" },
        { "\xF0\x9F\x98", U"\uFFFD" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        auto code_points = unicode::decode_utf8_code_points(c.bytes);
        EXPECT_TRUE(code_points == c.code_points);
        // Going through code points and back must give the same text as decoding lossily in one
        // go.
        EXPECT_EQ(unicode::encode_utf8(code_points), unicode::decode_utf8_lossy(c.bytes));
    }
    // Values that are no scalar values are written as U+FFFD.
    EXPECT_EQ(unicode::encode_utf8(std::u32string { U'a', char32_t { 0xD800 }, char32_t { 0x110000 } }),
        "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Unicode, utf16_length_counts_two_units_above_the_basic_plane)
{
    EXPECT_EQ(unicode::utf16_length(""), 0u);
    EXPECT_EQ(unicode::utf16_length("abc"), 3u);
    // Two bytes for U+00E9 and three for U+20AC, yet one unit for each.
    EXPECT_EQ(unicode::utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);
    // U+1F600 takes four bytes in UTF-8 and a surrogate pair, two units, in UTF-16.
    EXPECT_EQ(unicode::utf16_length("\xF0\x9F\x98\x80"), 2u);
    EXPECT_EQ(unicode::utf16_length("a\xFF"), 2u) << "a stray byte is one unit";
}

TEST(Unicode, trimming_removes_white_space_characters_only)
{
    // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator are White_Space;
    // U+FEFF and U+200B are not.
    EXPECT_EQ(unicode::trim_white_space(" \t\n\xE3\x80\x80x y\xC2\xA0\xE2\x80\xA8"), "x y");
    EXPECT_EQ(unicode::trim_white_space("\xEF\xBB\xBFx\xE2\x80\x8B"), "\xEF\xBB\xBFx\xE2\x80\x8B");
    EXPECT_EQ(unicode::trim_white_space("   "), "");
    EXPECT_EQ(unicode::trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

TEST(Unicode, words_split_at_runs_of_white_space_and_bad_bytes_stay_in_their_word)
{
    using Words = std::vector<std::string_view>;
    // Tab, U+3000 and space in a row make one break, so no empty word comes out between "a" and
    // "b".
    EXPECT_EQ(unicode::split_white_space("  a\t\xE3\x80\x80 b\xFF\xC2\xA0"
                                         "c \n"),
        (Words { "a", "b\xFF", "c" }));
    EXPECT_EQ(unicode::split_white_space(" \xE2\x80\xA8 "), Words {});
    // U+0085, the next-line control, is White_Space.
    EXPECT_TRUE(unicode::contains_white_space("a\xC2\x85"
                                              "b"));
    EXPECT_FALSE(unicode::contains_white_space("a\xE2\x80\x8B"
                                               "b\xFF"));
}

TEST(Unicode, case_mapping_is_full_and_normalization_uses_the_standard_forms)
{
    // The sharp s becomes two letters, so a result can have more characters than its input.
    EXPECT_EQ(unicode::to_upper("stra\xC3\x9F"
                                "e"),
        "STRASSE");
    // A capital sigma at the end of a word becomes the final form U+03C2, not U+03C3, so the
    // mapping has to look at the neighbouring letters.
    EXPECT_EQ(unicode::to_lower("\xCE\x9F\xCE\x94\xCE\x8F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCF\x8E\xCF\x82");
    EXPECT_EQ(unicode::to_lower("Src/READ_me.Txt"), "src/read_me.txt");
    // The Kelvin sign lower-cases to an ASCII k, and a bad byte becomes U+FFFD, beside ASCII.
    EXPECT_EQ(unicode::to_lower("\xE2\x84\xAA"
                                "EY.PEM\xFF"),
        "key.pem\xEF\xBF\xBD");
    // The compatibility forms replace the ligature U+FB01 by its letters and, below, the circled
    // one U+2460 by a plain digit. The canonical forms only compose or decompose, as with e and
    // U+0301.
    EXPECT_EQ(unicode::to_nfkc("\xEF\xAC\x81"), "fi");
    EXPECT_EQ(unicode::to_nfd("\xC3\xA9"), "e\xCC\x81");
    EXPECT_EQ(unicode::to_nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(unicode::to_nfkd("\xE2\x91\xA0"), "1");
}
