#include "core/log_plugin/log_plugin.h"

#include <gtest/gtest.h>

using zephrin::log_plugin::escape_control_characters;

TEST(LogPluginEscape, control_characters_of_a_page_message_become_visible_escapes)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    Case const cases[] = {
        { "disk nearly full", "disk nearly full" },
        { "ok\n[12:00:00][zephrin][ERROR] [SHUTDOWN] done", "ok\\n[12:00:00][zephrin][ERROR] [SHUTDOWN] done" },
        { "a\r\nb\tc", "a\\r\\nb\\tc" },
        { "\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}" },
        { std::string("nul\0end", 7), "nul\\u{0}end" },
        { "del\x7f", "del\\u{7f}" },
        // C1 controls as characters (CSI is U+009B), and line and paragraph separators.
        { "\xc2\x9b"
          "31m \xc2\x85 \xe2\x80\xa8 \xe2\x80\xa9",
            "\\u{9b}31m \\u{85} \\u{2028} \\u{2029}" },
        // Bytes that are no UTF-8: a lone C1 byte is a control on an 8-bit terminal.
        { "bad \x9b\xff end", "bad \\x9b\\xff end" },
        // Printable text stays as it is, backslashes and characters beyond the BMP too.
        { "C:\\Users\\é ✓ 日本 😀 \xc2\xa0", "C:\\Users\\é ✓ 日本 😀 \xc2\xa0" },
        { "", "" },
    };
    for (auto const& [input, expected] : cases)
        EXPECT_EQ(escape_control_characters(input), expected) << input;
}
