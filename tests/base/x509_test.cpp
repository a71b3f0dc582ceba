/*
 * Checks two ways of reading PEM text against each other and against fixed answers. Both tests run
 * a table of literal cases: the first compares the number of CERTIFICATE blocks that scan_pem
 * lists with what count_pem_blocks gives for the same text, and the second wraps each body in
 * BEGIN and END lines and looks at the bytes scan_pem decoded. A refused body still yields a
 * block, only one without data, so counting blocks and decoding them stay separate questions.
 */
#include "base/x509.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace zephrin;

// The count is what a bundle is refused by before any block is decoded, so it must
// agree with the blocks the full scan lists, however the text is laid out.
TEST(PemCount, counts_the_blocks_the_scan_lists_without_decoding_them)
{
    // The newline at its end lets copies be joined: a BEGIN line counts only from the very start
    // of a line, as the indented case with 0 shows.
    std::string const block = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    struct Case {
        char const* name;
        std::string text;
        size_t certificates;
    };
    Case const cases[] = {
        { "no text", "", 0 },
        { "three blocks", block + block + block, 3 },
        { "CRLF line ends and trailing blanks", "-----BEGIN CERTIFICATE----- \r\nAAAA\r\n-----END CERTIFICATE-----\r\n",
            1 },
        { "the last line without its end", "-----BEGIN CERTIFICATE-----", 1 },
        { "a block that never ends before the next", "-----BEGIN CERTIFICATE-----\nAAAA\n" + block, 2 },
        { "a block without an end at the end of the text", block + "-----BEGIN CERTIFICATE-----\nAAAA\n", 2 },
        { "an indented begin line", " -----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0 },
        { "a begin line with more after it", "-----BEGIN CERTIFICATE-----x\nAAAA\n-----END CERTIFICATE-----\n", 0 },
        { "other labels", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + block, 1 },
        { "a longer label", "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n", 0 },
        { "the words inside a line", "text -----BEGIN CERTIFICATE----- text\n" + block, 1 },
    };
    for (auto const& c : cases) {
        auto blocks = x509::scan_pem(c.text);
        // scan_pem is given no label, so blocks with other labels are filtered out here;
        // count_pem_blocks takes the label as an argument instead.
        auto scanned = static_cast<size_t>(
            std::count_if(blocks.begin(), blocks.end(), [](auto const& b) { return b.label == "CERTIFICATE"; }));
        EXPECT_EQ(scanned, c.certificates) << c.name;
        EXPECT_EQ(x509::count_pem_blocks(c.text, "CERTIFICATE"), c.certificates) << c.name;
    }
}

// A body's white space inside and at the start of its lines is skipped like the line
// ends; anything else outside the alphabet refuses the block.
TEST(PemScan, decodes_a_body_with_or_without_white_space_to_the_same_bytes)
{
    struct Case {
        char const* name;
        std::string body;
        // An empty optional means the body was refused, while an empty string means it decoded to
        // no bytes, as for "no body".
        std::optional<std::string> data;
    };
    Case const cases[] = {
        { "one line", "aGVsbG8gd29ybGQh", "hello world!" },
        { "lines", "aGVsbG8g\nd29ybGQh", "hello world!" },
        { "CRLF and trailing blanks", "aGVsbG8g \t\r\nd29ybGQh\r", "hello world!" },
        { "indented lines", "  aGVsbG8g\n\td29ybGQh", "hello world!" },
        { "blanks inside a line", "aGVs bG8g\td29y bGQh", "hello world!" },
        { "padding", "aGk=", "hi" },
        { "no body", "", "" },
        { "a character outside the alphabet", "aGVsbG8g*29ybGQh", std::nullopt },
        { "the same, spaced", "aGVsbG8g *29ybGQh", std::nullopt },
        { "a group cut short", "aGVsbG8gd29ybGQ", std::nullopt },
        { "the same, spaced", "aGVs bG8g d29y bGQ", std::nullopt },
    };
    for (auto const& c : cases) {
        auto blocks = x509::scan_pem("-----BEGIN X-----\n" + c.body + "\n-----END X-----\n");
        // Stops before blocks[0] is read if the scan listed none.
        ASSERT_EQ(blocks.size(), 1u) << c.name;
        EXPECT_EQ(blocks[0].data, c.data) << c.name;
    }
}
