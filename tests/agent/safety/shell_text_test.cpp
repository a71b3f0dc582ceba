#include "agent/safety/shell_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace zephrin::agent::shell_text;

TEST(ShellText, ansi_c_quotes_decode_to_the_bytes_bash_gives_them)
{
    struct Case {
        std::string body;
        std::string text;
    };
    Case const cases[] = {
        { R"(\x73udo)", "sudo" },
        { R"(\163udo)", "sudo" },
        { R"(\u0073\U00000075do)", "sudo" },
        { R"(a\tb\nc\\d\'e\"f)", "a\tb\nc\\d'e\"f" },
        { R"(\cA\e)", "\x01\x1b" },
        // One or two hexadecimal digits, up to three octal ones.
        { R"(\x2eenv\x2)", ".env\x02" },
        { R"(\1010)", "A0" },
        // An escape bash does not know keeps its backslash; a NUL ends the word.
        { R"(\q)", "\\q" },
        { R"(ab\x00cd)", "ab" },
        { R"(\u00e9)", "\xC3\xA9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(decode_ansi_c(c.body), c.text);
    }
}

TEST(ShellText, echo_and_printf_write_what_the_shell_would_or_nothing_the_reader_is_sure_of)
{
    using Words = std::vector<std::string>;
    EXPECT_EQ(echo_output(Words { "sudo", "id" }), "sudo id\n");
    EXPECT_EQ(echo_output(Words { "-n", "sudo" }), "sudo");
    EXPECT_EQ(echo_output(Words { "-e", "\\x73udo\\c", "ignored" }), "sudo");
    EXPECT_EQ(echo_output(Words { "-E", "a\\x41" }), "a\\x41\n");
    EXPECT_EQ(echo_output(Words { "-x", "a" }), "-x a\n");
    // Without -e or -E, sh's echo reads the escape and bash's does not.
    EXPECT_EQ(echo_output(Words { "\\x73udo" }), std::nullopt);

    struct Case {
        std::string format;
        Words arguments;
        std::optional<std::string> output;
    };
    Case const cases[] = {
        { "\\x73udo id", {}, "sudo id" },
        { "\\163\\165\\144\\157", {}, "sudo" },
        { "s%so %s\\n", { "ud", "id" }, "sudo id\n" },
        { "%s\\n", { "a", "b", "c" }, "a\nb\nc\n" },
        { "%.2s|%4s|%-3s|", { "sudo", "ab", "x" }, "su|  ab|x  |" },
        { "%b", { "\\x73udo\\0151" }, "sudoi" },
        { "%c%c", { "sx", "u" }, "su" },
        { "%d-%03i", { "7", "0x9" }, "7-009" },
        { "100%%", {}, "100%" },
        { "no args %s", {}, "no args " },
        { "%x", { "10" }, std::nullopt },
        { "%*s", { "3", "a" }, std::nullopt },
        { "%d", { "seven" }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(printf_output(c.format, c.arguments, 1024), c.output);
    }
    EXPECT_EQ(printf_output("%2000s", Words { "x" }, 1024), std::nullopt);
}

TEST(ShellText, braces_expand_only_where_they_were_written_unquoted)
{
    auto texts = [](std::string const& text, std::string const& marks) -> std::optional<std::vector<std::string>> {
        auto words = expand_braces({ text, marks }, 64);
        if (!words)
            return std::nullopt;
        std::vector<std::string> out;
        for (auto const& word : *words)
            out.push_back(word.text);
        return out;
    };
    auto literal = [](std::string const& text) { return std::string(text.size(), LITERAL); };
    using Words = std::vector<std::string>;
    EXPECT_EQ(texts("s{u,}do", literal("s{u,}do")), (Words { "sudo", "sdo" }));
    EXPECT_EQ(texts("{a,b{c,d}}e", literal("{a,b{c,d}}e")), (Words { "ae", "bce", "bde" }));
    EXPECT_EQ(texts("x{1..3}", literal("x{1..3}")), (Words { "x1", "x2", "x3" }));
    EXPECT_EQ(texts("{08..10}", literal("{08..10}")), (Words { "08", "09", "10" }));
    EXPECT_EQ(texts("{c..a}", literal("{c..a}")), (Words { "c", "b", "a" }));
    EXPECT_EQ(texts("{a{b,c}", literal("{a{b,c}")), (Words { "{ab", "{ac" }));
    // Quoted braces, a lone word in braces and a brace without its pair stay as written.
    EXPECT_EQ(texts("{a,b}", std::string(5, QUOTED)), (Words { "{a,b}" }));
    EXPECT_EQ(texts("{a}", literal("{a}")), (Words { "{a}" }));
    EXPECT_EQ(texts("{", literal("{")), (Words { "{" }));
    // Past the bound the word is one the reader cannot know.
    EXPECT_EQ(texts("{1..100}", literal("{1..100}")), std::nullopt);
    EXPECT_EQ(
        texts("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", literal("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}")), std::nullopt);
}
