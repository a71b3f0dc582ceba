#include "agent/tools/literal_prefilter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <string>

using namespace zephrin::agent;

namespace {

RE2::Options matcher_options(bool ignore_case)
{
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!ignore_case);
    options.set_never_nl(true);
    return options;
}

} // namespace

TEST(LiteralPrefilter, turns_away_only_ascii_text_without_the_pieces_every_match_needs)
{
    struct Case {
        std::string pattern;
        bool ignore_case;
        std::string text;
        bool may_match;
    };
    std::string const kelvin = "\xE2\x84\xAA";
    std::string const long_s = "\xC5\xBF";
    Case const cases[] = {
        { "ZQX_[0-9]+_RARE", false, "    auto result = compute(value, index);\n", false },
        { "ZQX_[0-9]+_RARE", false, "marker(ZQX_12_RARE);", true },
        // Pieces are looked for without case even for a case-sensitive matcher: a pass, never a miss.
        { "ZQX_[0-9]+_RARE", false, "zqx_12_rare", true },
        // Both pieces are needed.
        { "ZQX_[0-9]+_RARE", true, "zqx_12_other", false },
        { "ZQX_[0-9]+_RARE", true, "other_RARE zQx_", true },
        { "alpha|beta", false, "gamma delta", false },
        { "alpha|beta", true, "x BETA x", true },
        // Outside ASCII the matcher folds more than ASCII does: the Kelvin sign is a k, the long s an s.
        { "key", true, kelvin + "ey", true },
        { "class", true, "cla" + long_s + "s", true },
        { "\\x{212A}ey", false, kelvin + "ey", true },
        // An ASCII text is still judged when the pattern's pieces are not ASCII.
        { "stra\xC3\x9F"
          "e",
            true, "strasse", false },
        { "stra\xC3\x9F"
          "e",
            true,
            "STRA\xC3\x9F"
            "E",
            true },
        // Where the piece sits against the sixteen-byte steps: last start, first start, too short.
        { "needle", false, std::string(10, '.') + "needle", true },
        { "needle", false, std::string(11, '.') + "NEEDLE", true },
        { "needle", false, std::string(26, '.') + "needle", true },
        { "needle", false, std::string(27, '.') + "needle", true },
        { "needle", false, std::string(40, '.') + "needl", false },
        { "needle", false, "needle" + std::string(40, '.'), true },
        { "needle", false, "needl", false },
        { "needle", false, std::string(40, '.') + "neXdle needle", true },
    };
    for (auto const& c : cases) {
        RE2 matcher("(?m)" + c.pattern, matcher_options(c.ignore_case));
        ASSERT_TRUE(matcher.ok()) << c.pattern;
        auto prefilter = LiteralPrefilter::create(matcher);
        ASSERT_TRUE(prefilter.has_value()) << c.pattern;
        bool may = prefilter->may_match(c.text);
        EXPECT_EQ(may, c.may_match) << c.pattern << " in " << c.text;
        // Whatever the case, a text the matcher matches always passes.
        bool matches = RE2::PartialMatch(c.text, matcher);
        EXPECT_TRUE(!matches || may) << c.pattern << " in " << c.text;
    }
}

TEST(LiteralPrefilter, patterns_without_a_piece_worth_looking_for_or_with_too_many_have_no_filter)
{
    // Thirteen words, each its own piece: a pass over the block for each costs more than
    // the matcher.
    std::string long_alternation = "amber";
    for (char first = 'b'; first <= 'm'; ++first)
        long_alternation += std::string("|") + first + "ember";
    for (std::string pattern : { "", ".", "\\w+", "ab", "a|bcd", "[a-z]{3}", "x*yz", long_alternation.c_str() }) {
        RE2 matcher("(?m)" + pattern, matcher_options(true));
        ASSERT_TRUE(matcher.ok()) << pattern;
        EXPECT_FALSE(LiteralPrefilter::create(matcher).has_value()) << pattern;
    }
}
