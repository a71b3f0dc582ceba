#include "base/x509.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace zephrin;

// The count is what a bundle is refused by before any block is decoded, so it must
// agree with the blocks the full scan lists, however the text is laid out.
TEST(PemCount, counts_the_blocks_the_scan_lists_without_decoding_them)
{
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
        auto scanned = static_cast<size_t>(
            std::count_if(blocks.begin(), blocks.end(), [](auto const& b) { return b.label == "CERTIFICATE"; }));
        EXPECT_EQ(scanned, c.certificates) << c.name;
        EXPECT_EQ(x509::count_pem_blocks(c.text, "CERTIFICATE"), c.certificates) << c.name;
    }
}
