/*
 * Checks that base64_decode returns exact bytes for well-formed text and an empty result object,
 * not partial output, for malformed text.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

using zephrin::base64_decode;

TEST(Base64, decoding_is_strict_about_alphabet_padding_and_stray_bits)
{
    EXPECT_EQ(base64_decode("aGk="), "hi");
    EXPECT_EQ(base64_decode("aGV5"), "hey");
    EXPECT_EQ(base64_decode("aA=="), "h");
    EXPECT_EQ(base64_decode(""), "");
    EXPECT_EQ(base64_decode("+/+/"), "\xfb\xff\xbf");
    // In aGl= the l is 37, binary 100101; its last two bits belong to no byte, so they must be
    // zero, as in k, 100100.
    for (std::string_view bad : { "aGk", "aG=k", "a===", "aGk=aGk=", "aGk*", "aGl=", "aB==", "aG k", "aGk=\n" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad));
    }
}
