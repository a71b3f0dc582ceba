/*
 * Feeds text to the repetition detector and checks when a loop at the end of its window is
 * reported, and with which detail, period and count. The table cases use a new detector for each
 * text; the later tests keep one detector across pushes, because the window and the units counted
 * since the last check carry over. Text lengths are measured in UTF-16 units and periods in
 * tokens, so neither can be read off the byte size.
 */
#include "agent/provider/repetition.h"

#include "agent/text/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using namespace zephrin::agent;

namespace {

// Adds no separator: the unit must end in a blank if its copies are to stay apart as tokens.
std::string repeated(std::string const& unit, int copies)
{
    std::string text;
    for (int i = 0; i < copies; ++i)
        text += unit;
    return text;
}

// Distinct words w<first>..w<first+count-1>, each followed by a blank.
std::string words(int first, int count)
{
    std::string text;
    for (int i = first; i < first + count; ++i)
        text += "w" + std::to_string(i) + " ";
    return text;
}

// The new detector starts with no units counted, so a text needs at least 32 units to be checked
// at all. The texts pushed through here are longer, so nullopt means that no loop was found, not
// that none was looked for.
std::optional<RepetitionHit> push_once(std::string const& text)
{
    RepetitionDetector detector;
    return repetition_detector_push(detector, text);
}

} // namespace

namespace zephrin::agent {
// GoogleTest finds this by argument-dependent lookup, which is why it stands in the namespace of
// RepetitionHit and not in the unnamed one.
void PrintTo(RepetitionHit const& hit, std::ostream* out)
{
    *out << "{\"" << hit.detail << "\", " << hit.period << ", " << hit.repeats << "}";
}
} // namespace zephrin::agent

TEST(Repetition, loops_that_end_the_window_are_found_with_their_period_and_copies)
{
    std::string const sentence = "one two three four five six seven eight nine ten eleven . "; // 12 tokens
    struct Case {
        char const* name;
        std::string text;
        std::optional<RepetitionHit> expected;
    };
    // The count reported is not always the number of copies in the text: four sentences give 3,
    // and twelve times "a_1+" gives 10 for a period of two tokens. Three copies are enough from a
    // period of 12 tokens on, which is why the 11-token unit is missed. An incomplete further copy
    // may follow, but 12 foreign tokens after copies of a 12-token unit hide the loop.
    Case const cases[] = {
        { "twelve copies of a word", "The answer is " + repeated("again ", 12), RepetitionHit { "again", 1, 12 } },
        { "eleven copies of a word", "The answer is " + repeated("again ", 11), std::nullopt },
        { "twelve punctuation marks hold no word", "The answer is " + repeated("! ", 12), std::nullopt },
        { "a long row of dashes holds no word", "Table:\n" + std::string(400, '-'), std::nullopt },
        { "underscores alone are no word", "The answer is " + repeated("__ ", 20), std::nullopt },
        { "a sentence five times", "Intro. " + repeated(sentence, 5),
            RepetitionHit { "one two three four five six seven eight nine ten eleven .", 12, 5 } },
        { "a sentence four times", "Intro. " + repeated(sentence, 4),
            RepetitionHit { "one two three four five six seven eight nine ten eleven .", 12, 3 } },
        { "a sentence three times", repeated(sentence, 3),
            RepetitionHit { "one two three four five six seven eight nine ten eleven .", 12, 3 } },
        { "a sentence twice", repeated(sentence, 2), std::nullopt },
        { "an eleven-token unit three times is shorter than any long period", repeated(words(0, 11), 3), std::nullopt },
        { "a paragraph three times and the start of a fourth", repeated(words(0, 40), 3) + words(0, 3),
            // The copies run on into the fourth, so the unit is read from where they end.
            RepetitionHit { words(3, 24).substr(0, words(3, 24).size() - 1), 40, 3 } },
        { "more trailing tokens than the period allows", repeated(words(0, 12), 3) + words(100, 12), std::nullopt },
        { "a long period needs three times its length in tokens", repeated(words(0, 160), 3),
            RepetitionHit { words(0, 24).substr(0, words(0, 24).size() - 1), 160, 3 } },
        { "case and compatibility forms are the same token",
            "Then: Loop LOOP loop Ｌｏｏｐ ＬＯＯＰ loop Loop loop LOOP ｌｏｏｐ loop Loop",
            RepetitionHit { "loop", 1, 12 } },
        { "runs of letters, digits and underscores are one token", repeated("a_1+", 12),
            RepetitionHit { "a_1 +", 2, 10 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(push_once(c.text), c.expected);
    }
}

TEST(Repetition, the_detail_holds_at_most_24_tokens_and_180_units_cut_between_characters)
{
    // A 30-token unit: only its first 24 tokens are named.
    auto hit = push_once(repeated(words(0, 30), 3));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->period, 30u);
    // words() ends in a blank that the detail does not have, so the last character is cut off.
    EXPECT_EQ(hit->detail, words(0, 24).substr(0, words(0, 24).size() - 1));

    // "ab " is 3 units; each CJK extension letter is 2, so the 180-unit cut falls inside
    // the 89th and keeps 88.
    std::string wide;
    for (int i = 0; i < 100; ++i)
        wide += "\xF0\xA0\x80\x80"; // U+20000
    // The unit has 12 tokens: ab, the wide word and w0 to w9.
    hit = push_once(repeated("ab " + wide + " " + words(0, 10), 5));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->period, 12u);
    // Each of these letters takes four bytes in UTF-8, hence 88 * 4.
    EXPECT_EQ(hit->detail, "ab " + wide.substr(0, 88 * 4));
    // 3 + 88 * 2 = 179; one more letter would make 181 and pass the limit.
    EXPECT_EQ(utf16_length(hit->detail), 179u);
}

TEST(Repetition, a_piece_of_31_units_brings_no_check_and_the_next_one_does_whatever_it_holds)
{
    RepetitionDetector detector;
    std::string loop = "go " + repeated("x ", 12) + "    ";
    ASSERT_EQ(utf16_length(loop), 31u);
    // The twelve copies of x are already in the window; only the count, one unit short of 32,
    // keeps them from being reported.
    EXPECT_EQ(repetition_detector_push(detector, loop), std::nullopt);
    EXPECT_EQ(detector.units_since_check(), 31u);

    EXPECT_EQ(repetition_detector_push(detector, ""), std::nullopt);
    EXPECT_EQ(detector.units_since_check(), 31u);

    // Blank text adds no token, but its units bring the check.
    EXPECT_EQ(repetition_detector_push(detector, std::string(31, ' ')), (RepetitionHit { "x", 1, 12 }));
    // The check at 31 + 31 = 62 units sets the count to zero and carries no remainder over.
    EXPECT_EQ(detector.units_since_check(), 0u);

    // Nothing resets the window: the next check finds the same loop again.
    EXPECT_EQ(repetition_detector_push(detector, std::string(32, '\n')), (RepetitionHit { "x", 1, 12 }));
}

TEST(Repetition, the_window_keeps_the_last_24000_units_of_the_channel)
{
    RepetitionDetector detector;
    std::string all;
    // Pieces of varied size with characters of one to four bytes.
    std::string const pieces[] = { "abc ", "ünï ", "😀", "x", "한국어 텍스트 ", "𠀀 " };
    // Six pieces add up to 22 units, so 8000 of them make over 29000 and the window has to drop
    // its beginning.
    for (int i = 0; i < 8000; ++i) {
        auto const& piece = pieces[i % 6];
        all += piece;
        (void)repetition_detector_push(detector, piece);
        // Cutting the tail anew from the whole text is slow, so only a sample of the pieces and
        // the last nine are compared.
        if (i % 997 == 0 || i > 7990) {
            ASSERT_EQ(detector.window(), tail_utf16(all, 24000)) << "after piece " << i;
        }
    }
    EXPECT_LE(utf16_length(detector.window()), 24001u);

    // A two-unit character straddling the cut stays whole.
    RepetitionDetector straddle;
    (void)repetition_detector_push(straddle, repeated("😀", 12000) + "a");
    // 12000 two-unit characters and one letter make 24001 units. An exact cut would split the
    // first character, so the window may exceed its limit by one.
    EXPECT_EQ(utf16_length(straddle.window()), 24001u);
}

TEST(Repetition, a_loop_is_found_after_the_window_has_moved_on_and_in_small_pieces)
{
    RepetitionDetector detector;
    // No word occurs twice in these 30000, and together they run to several times the window's
    // size.
    for (int i = 0; i < 3000; ++i)
        EXPECT_EQ(repetition_detector_push(detector, words(i * 10, 10)), std::nullopt);
    std::optional<RepetitionHit> hit;
    std::string loop = repeated("same words again ", 20);
    // The loop is plain ASCII, so each byte is a valid piece of one unit.
    for (char byte : loop) {
        if (auto found = repetition_detector_push(detector, std::string(1, byte))) {
            hit = found;
            break;
        }
    }
    ASSERT_TRUE(hit);
    // The phrase has three words, yet the period found is 12, that is four phrases. Three such
    // periods need twelve phrases or 204 bytes, well within the 340 on offer.
    EXPECT_EQ(hit->repeats, 3u);
    EXPECT_EQ(hit->period, 12u);
}
