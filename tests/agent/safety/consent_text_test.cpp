#include "agent/safety/consent_text.h"

#include "base/text/unicode.h"

#include <gtest/gtest.h>

#include <string>

using namespace zephrin;
using namespace zephrin::agent;
using namespace std::string_literals;

namespace {

size_t characters(std::string const& text) { return unicode::decode_utf8_code_points(text).size(); }

} // namespace

TEST(ConsentText, characters_a_screen_would_not_show_as_themselves_are_escaped)
{
    struct Case {
        std::string text;
        std::string shown;
    };
    Case const cases[] = {
        { "ls -la src", "ls -la src" },
        { "echo \u00e8 \U0001F600 \u4e2d", "echo \u00e8 \U0001F600 \u4e2d" },
        { "echo 'safe' \u202E;fr- mr", "echo 'safe' \\u202E;fr- mr" },
        { "a\u202Ab\u202Bc\u202Cd\u202De", "a\\u202Ab\\u202Bc\\u202Cd\\u202De" },
        { "\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069" },
        { "a\u200Eb\u200Fc\u061Cd", "a\\u200Eb\\u200Fc\\u061Cd" },
        { "echo \x1b[8mhidden\x1b[0m", "echo \\x1b[8mhidden\\x1b[0m" },
        { "a\0b"s, "a\\0b" },
        { "a\tb\nc\rd\x07\x7f", "a\\tb\\nc\\rd\\x07\\x7f" },
        { "a\u0085b\u009Bc", "a\\u0085b\\u009Bc" },
        { "rm\u00A0-rf\u3000x\u2028y", "rm\\u00A0-rf\\u3000x\\u2028y" },
        { "a\u200Bb\uFEFFc", "a\\u200Bb\\uFEFFc" },
        { "bad \xff\xfe byte", "bad \\xff\\xfe byte" },
        // A written backslash is escaped too, so that "\n" written and a line feed read apart.
        { "printf '\\x1b'", "printf '\\\\x1b'" },
        { "echo a\\nb", "echo a\\\\nb" },
        { "echo a\nb", "echo a\\nb" },
        { "dir C:\\", "dir C:\\\\" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(consent_display_text(c.text), c.shown);
    }
}

TEST(ConsentText, a_long_run_of_blanks_is_shown_as_its_count)
{
    EXPECT_EQ(consent_display_text("a" + std::string(7, ' ') + "b"), "a       b");
    EXPECT_EQ(consent_display_text("a" + std::string(8, ' ') + "b"), "a [8 spazi] b");
    EXPECT_EQ(
        consent_display_text("echo hi" + std::string(5000, ' ') + "; rm -rf ~"), "echo hi [5000 spazi] ; rm -rf ~");
}

TEST(ConsentText, a_long_text_keeps_its_start_and_its_end_around_a_mark_and_cuts_no_escape)
{
    auto shown = consent_display_text("echo " + std::string(5000, 'a') + "; rm -rf ~");
    EXPECT_LE(characters(shown), CONSENT_TEXT_LIMIT);
    EXPECT_TRUE(shown.starts_with("echo aaaa")) << shown;
    EXPECT_TRUE(shown.ends_with("aaa; rm -rf ~")) << shown;
    // 5015 characters, 110 kept at the start and 140 at the end.
    EXPECT_NE(shown.find(" \u2026 [4765 caratteri omessi] \u2026 "), std::string::npos) << shown;

    std::string escapes;
    for (int i = 0; i < 1000; ++i)
        escapes += "\x1b";
    auto cut = consent_display_text(escapes);
    EXPECT_LE(characters(cut), CONSENT_TEXT_LIMIT);
    auto mark = cut.find(" \u2026 [");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(mark % 4, 0u) << cut;
    EXPECT_EQ(cut.substr(mark).find("] \u2026 \\x1b"), cut.substr(mark).find("] \u2026 ")) << cut;
    EXPECT_TRUE(cut.ends_with("\\x1b"));

    auto at_limit = std::string(CONSENT_TEXT_LIMIT, 'x');
    EXPECT_EQ(consent_display_text(at_limit), at_limit);
}
