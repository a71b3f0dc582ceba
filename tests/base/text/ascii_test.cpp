/*
 * Checks the ASCII text helpers against tables of byte strings with their expected results, and
 * the character classes against all 256 byte values. Rows with high bytes, NULs and neighbours of
 * the letter ranges show where case folding has to stop. The expectations are non-fatal, so a bad
 * row does not hide the rows after it, and the streamed text or the trace names the row. The tests
 * share two constants and sign_of but no mutable state, so they can run in any order.
 */
#include "base/text/ascii.h"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

using namespace zephrin;

namespace {

// "É" in UTF-8, and a byte that is no UTF-8 at all: neither is an ASCII letter.
constexpr std::string_view E_ACUTE = "\xC3\x89";
// Its second byte differs from that of E_ACUTE in bit 0x20 alone (0x89 against 0xA9), the same bit
// that separates "A" from "a". A fold that flips the bit without a range check would therefore
// confuse the two.
constexpr std::string_view E_ACUTE_LOWER = "\xC3\xA9";

// A weak_ordering compares only with a literal zero; as an int it can stand in a table, be negated
// and be printed.
int sign_of(std::weak_ordering order) { return order < 0 ? -1 : (order > 0 ? 1 : 0); }

} // namespace

TEST(Ascii, case_changes_touch_only_the_ascii_letters)
{
    struct Case {
        std::string_view text;
        std::string_view lower;
        std::string_view upper;
    };
    // Texts with a NUL need the explicit length, because a string_view made from a plain literal
    // ends at the first NUL.
    Case const cases[] = {
        { "", "", "" },
        { "Content-Type", "content-type", "CONTENT-TYPE" },
        { "@[`{", "@[`{", "@[`{" }, // the neighbours of A-Z and a-z
        { "x-9_Z", "x-9_z", "X-9_Z" },
        { E_ACUTE, E_ACUTE, E_ACUTE },
        { E_ACUTE_LOWER, E_ACUTE_LOWER, E_ACUTE_LOWER },
        { "A\xFF\x80z", "a\xFF\x80z", "A\xFF\x80Z" },
        { std::string_view("N\0b", 3), std::string_view("n\0b", 3), std::string_view("N\0B", 3) },
        // Turkish dotted and dotless i stay as they are whatever the locale.
        { "I\xC4\xB0\xC4\xB1i", "i\xC4\xB0\xC4\xB1i", "I\xC4\xB0\xC4\xB1I" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ascii::to_lower(c.text), c.lower) << c.text;
        EXPECT_EQ(ascii::to_upper(c.text), c.upper) << c.text;
    }
}

TEST(Ascii, only_the_ascii_letters_and_digits_are_classified_as_such)
{
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int byte = 0; byte < 256; ++byte) {
        // Where char is signed, 0x80 to 0xFF become negative here. The expected values below are
        // worked out from the int, so they do not depend on that.
        char const c = static_cast<char>(byte);
        bool const letter = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        bool const digit = byte >= '0' && byte <= '9';
        EXPECT_EQ(ascii::is_alpha(c), letter) << byte;
        EXPECT_EQ(ascii::is_digit(c), digit) << byte;
        EXPECT_EQ(ascii::is_alphanumeric(c), letter || digit) << byte;
        // Vertical tab (0x0B) is left out, unlike in std::isspace.
        EXPECT_EQ(ascii::is_space(c), byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f')
            << byte;
    }
}

TEST(Ascii, comparisons_ignore_the_case_of_ascii_letters_only)
{
    struct Case {
        std::string_view a;
        std::string_view b;
        int order; // the sign of compare_ignoring_case(a, b)
    };
    // Letters are folded to lower case before they are compared: "[" is 0x5B and sorts before "a"
    // (0x61), while against an unfolded "A" (0x41) it would sort after. A text that is a prefix of
    // the other sorts first, and bytes count as unsigned, so 0xC3 comes after "e".
    Case const cases[] = {
        { "", "", 0 },
        { "Content-Length", "content-length", 0 },
        { "SCRIPT-SRC", "script-src", 0 },
        { "%2E", "%2e", 0 },
        { "a", "B", -1 },
        { "B", "a", 1 },
        { "abc", "ABCD", -1 },
        { "ABCD", "abc", 1 },
        // "[" lies between the upper- and the lower-case letters: it sorts against the
        // lower-case form, as strcasecmp does.
        { "[", "a", -1 },
        { "[", "A", -1 },
        { "_", "z", -1 },
        // Bytes above 0x7F sort after ASCII and are compared by value, never folded.
        { E_ACUTE, E_ACUTE_LOWER, -1 },
        { E_ACUTE, "e", 1 },
        { "\xFF", "\x80", 1 },
        { std::string_view("a\0", 2), "a", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
        EXPECT_EQ(sign_of(ascii::compare_ignoring_case(c.a, c.b)), c.order);
        // Swapping the arguments must flip the sign, which a sort relies on.
        EXPECT_EQ(sign_of(ascii::compare_ignoring_case(c.b, c.a)), -c.order);
        EXPECT_EQ(ascii::equals_ignoring_case(c.a, c.b), c.order == 0);
    }
}

TEST(Ascii, prefix_and_suffix_tests_ignore_case)
{
    struct Case {
        std::string_view text;
        std::string_view part;
        bool starts;
        bool ends;
    };
    // An empty part matches at both ends of any text, even an empty one. A part longer than the
    // text, as "html" against "htm", matches at neither.
    Case const cases[] = {
        { "", "", true, true },
        { "Bearer token", "", true, true },
        { "Bearer token", "bearer ", true, false },
        { "index.HTML", ".html", false, true },
        { "HTML", "html", true, true },
        { "htm", "html", false, false },
        { "xn--Bcher", "XN--", true, false },
        { E_ACUTE, E_ACUTE_LOWER, false, false },
        { "caf\xC3\xA9", "\xC3\xA9", false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" with \"" << c.part << '"');
        EXPECT_EQ(ascii::starts_with_ignoring_case(c.text, c.part), c.starts);
        EXPECT_EQ(ascii::ends_with_ignoring_case(c.text, c.part), c.ends);
    }
}

TEST(Ascii, trimming_removes_ascii_white_space_at_the_ends_only)
{
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    // A text of white space alone trims to nothing, and white space between other characters
    // stays.
    Case const cases[] = {
        { "", "" },
        { " \t\n\r\f", "" },
        { "  a b  ", "a b" },
        { "\r\nvalue\r\n", "value" },
        { "a \t b", "a \t b" },
        // Vertical tab, NUL, no-break space (U+00A0) and the ideographic space (U+3000)
        // are not ASCII white space.
        { "\va\v", "\va\v" },
        { std::string_view("\0a\0", 3), std::string_view("\0a\0", 3) },
        { "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0" },
        { " \xE3\x80\x80x ", "\xE3\x80\x80x" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ascii::trim(c.text), c.trimmed) << '"' << c.text << '"';
    }
}

TEST(Ascii, a_decimal_is_digits_only_within_its_bound)
{
    struct Case {
        std::string_view text;
        uint64_t max;
        std::optional<uint64_t> value;
    };
    constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
    // The bound is inclusive: 65535 passes a bound of 65535 and 65536 does not.
    // 18446744073709551616 is one more than 64 bits hold and would wrap to 0, so overflow has to
    // be noticed while the digits are read. Leading zeros are allowed, but signs and blanks are
    // not.
    Case const cases[] = {
        { "0", top, 0 }, { "007", top, 7 }, { "18446744073709551615", top, top },
        { "18446744073709551616", top, std::nullopt }, { "99999999999999999999999", top, std::nullopt },
        { "65535", 65535, 65535 }, { "65536", 65535, std::nullopt }, { "", top, std::nullopt },
        { "+1", top, std::nullopt }, { "-1", top, std::nullopt }, { " 1", top, std::nullopt },
        { "1 ", top, std::nullopt }, { "1e3", top, std::nullopt },
        { "\xd9\xa3", top, std::nullopt }, // ARABIC-INDIC DIGIT THREE
    };
    for (auto const& c : cases)
        EXPECT_EQ(ascii::parse_decimal(c.text, c.max), c.value) << "'" << c.text << "' max " << c.max;
}

TEST(Ascii, splitting_keeps_every_piece_including_empty_ones)
{
    struct Case {
        std::string_view text;
        std::vector<std::string_view> pieces;
    };
    // A text with n separators gives n + 1 pieces, so ".a." gives three and the empty text gives
    // one empty piece, not none.
    Case const cases[] = {
        { "", { "" } },
        { "a", { "a" } },
        { "1.2.3", { "1", "2", "3" } },
        { "a..b", { "a", "", "b" } },
        { ".a.", { "", "a", "" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(ascii::split(c.text, '.'), c.pieces) << "'" << c.text << "'";
}

TEST(Ascii, splitting_without_empty_pieces_takes_any_of_the_separators)
{
    struct Case {
        std::string_view text;
        std::string_view separators;
        std::vector<std::string_view> pieces;
    };
    // The second argument is a set of single characters, not one long separator: "/\\" splits at
    // either slash. Here the empty text gives no piece at all, unlike with split.
    Case const cases[] = {
        { "", "/", {} },
        { "/", "/", {} },
        { "a", "/", { "a" } },
        { "/a//b/", "/", { "a", "b" } },
        { "a\\b/c", "/\\", { "a", "b", "c" } },
        { std::string_view("x\0\0y\0", 5), std::string_view("\0", 1), { "x", "y" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(ascii::split_non_empty(c.text, c.separators), c.pieces) << "'" << c.text << "'";
    // The separator can also be passed as a single char.
    EXPECT_EQ(ascii::split_non_empty("::a:b", ':'), (std::vector<std::string_view> { "a", "b" }));
}
