/*
 * Checks the text helpers against small tables and literal bytes: cutting the middle out of a long
 * text, trimming, decoding UTF-8 that arrives in pieces, and turning JSON values into text the way
 * a script would.
 */
#include "agent/text/text.h"

#include <gtest/gtest.h>
#include <string>

using namespace zephrin::agent;

TEST(AgentText, truncate_middle_keeps_both_ends_around_a_marker_that_counts_the_cut)
{
    struct Case {
        std::string text;
        uint64_t max;
        std::string expected;
    };
    // The marker's number is the text's length minus max: 10 - 9 gives 1, while each side keeps 9
    // / 2 = 4 digits. A max of 1 halves to 0, so only the marker remains.
    Case const cases[] = {
        { "0123456789", 10, "0123456789" },
        { "0123456789", 9, "0123\n... [1 characters truncated] ...\n6789" },
        { "0123456789", 1, "\n... [9 characters truncated] ...\n" },
        // Emoji count two units; an odd half keeps whole ones only, the tail one more.
        { "😀😀😀😀😀", 6, "\xF0\x9F\x98\x80\n... [4 characters truncated] ...\n\xF0\x9F\x98\x80\xF0\x9F\x98\x80" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
        EXPECT_EQ(truncate_middle(c.text, c.max), c.expected);
    }
}

TEST(AgentText, trim_removes_white_space_and_byte_order_marks_at_both_ends)
{
    EXPECT_EQ(trim("\xEF\xBB\xBF  a b \u00A0\xEF\xBB\xBF\n"), "a b");
    EXPECT_EQ(trim(" \xEF\xBB\xBF "), "");
}

TEST(AgentText, stream_decoder_joins_a_character_split_between_pieces_and_replaces_bad_bytes)
{
    Utf8StreamDecoder decoder;
    // E2 82 are the first two of the euro sign's three bytes, so they are held back until AC
    // arrives.
    std::string text = decoder.decode("a\xE2\x82");
    EXPECT_EQ(text, "a");
    // The literal is split because b is a hex digit and would be read as part of the \xFF escape.
    text += decoder.decode("\xAC\xFF"
                           "b");
    text += decoder.finish();
    EXPECT_EQ(text, "a€\uFFFDb");

    Utf8StreamDecoder ended_early;
    EXPECT_EQ(ended_early.decode("x\xF0\x9F"), "x");
    // One replacement character stands for the whole unfinished sequence, not one per byte.
    EXPECT_EQ(ended_early.finish(), "\uFFFD");
}

TEST(AgentText, script_conversions_of_values)
{
    struct Case {
        char const* json;
        std::string expected;
    };
    Case const cases[] = {
        { "null", "" },
        { "true", "true" },
        { "3", "3" },
        { "-2", "-2" },
        { "1.5", "1.5" },
        { "1e21", "1e+21" },
        { "\"x\"", "x" },
        { "[1,null,[\"a\",2]]", "1,,a,2" },
        { "{\"a\":1}", "[object Object]" },
    };
    for (auto const& c : cases) {
        auto value = zephrin::Json::parse(c.json);
        EXPECT_EQ(js_value_to_text(&value), c.expected) << c.json;
    }
    EXPECT_EQ(js_value_to_text(nullptr), "");
}
