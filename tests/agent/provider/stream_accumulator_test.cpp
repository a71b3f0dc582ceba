/*
 * Drives the think splitter and the stream accumulator by hand, without a network. Chunks go
 * through think_splitter_push, and stream_emit_split passes the resulting parts on to the
 * callbacks and the collected content. The end of a reply is played by stream_flush_think and then
 * stream_flush_filter, which let go of whatever was still undecided.
 */
#include "agent/provider/stream_accumulator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zephrin::agent;

namespace {

// Pushes each chunk and lists the (reasoning, text) pairs handed on.
std::vector<std::pair<std::string, std::string>> split(std::vector<std::string> const& chunks)
{
    // One splitter serves all chunks, since a tag may be spread over several. Each chunk gets an
    // entry even if both parts are empty, which shows where text was held back; nothing is flushed
    // at the end.
    ThinkSplitter think;
    std::vector<std::pair<std::string, std::string>> parts;
    for (auto const& chunk : chunks) {
        auto part = think_splitter_push(think, chunk);
        parts.emplace_back(part.reasoning, part.text);
    }
    return parts;
}

using Parts = std::vector<std::pair<std::string, std::string>>;

} // namespace

TEST(ThinkSplitter, moves_only_a_leading_think_section_to_the_reasoning)
{
    EXPECT_EQ(split({ "  <think>plan</think>\n\nAnswer" }), (Parts { { "plan", "\n\nAnswer" } }));
    // "<th" and "</th" are held until the next chunk completes the tag, so neither shows up in a
    // part.
    EXPECT_EQ(split({ "<th", "ink>pl", "an</th", "ink>Answer" }),
        (Parts { { "", "" }, { "pl", "" }, { "an", "" }, { "", "Answer" } }));
    EXPECT_EQ(split({ "Hi <think>x</think>" }), (Parts { { "", "Hi <think>x</think>" } }));
    // Blanks alone may still precede a tag; once a word follows, they are given back with it.
    EXPECT_EQ(split({ " \n", "word" }), (Parts { { "", "" }, { "", " \nword" } }));
    EXPECT_EQ(split({ "<think>a</thi", "nk>b" }), (Parts { { "a", "" }, { "", "b" } }));
}

TEST(StreamAccumulator, flushes_what_the_splitter_and_the_filter_still_hold)
{
    StreamAccumulator open_think;
    std::string reasoning;
    open_think.callbacks.on_reasoning_delta = [&](std::string_view piece) { reasoning += piece; };
    // The section is never closed, yet its words must arrive as reasoning and not as content.
    stream_emit_split(open_think, think_splitter_push(open_think.think, "<think>word"));
    stream_flush_think(open_think);
    EXPECT_EQ(reasoning, "word");
    EXPECT_EQ(open_think.content_text, "");

    StreamAccumulator undecided;
    std::string text;
    undecided.callbacks.on_text_delta = [&](std::string_view piece) { text += piece; };
    // This may still become <think>, so nothing is shown before the flushes make it plain text.
    stream_emit_split(undecided, think_splitter_push(undecided.think, "<thi"));
    EXPECT_EQ(text, "");
    stream_flush_think(undecided);
    stream_flush_filter(undecided);
    EXPECT_EQ(text, "<thi");
    EXPECT_EQ(undecided.content_text, "<thi");
}

TEST(StreamAccumulator, a_reasoning_loop_stops_the_reply_once_with_its_channel_named)
{
    StreamAccumulator stream;
    int hits = 0;
    bool in_reasoning = false;
    stream.callbacks.on_repetition = [&](RepetitionHit const&, bool reasoning) {
        ++hits;
        in_reasoning = reasoning;
    };
    // The bound of 40 ends the test if no loop is ever found.
    for (int i = 0; i < 40 && !stream.repetition_stopped; ++i)
        stream_add_reasoning(stream, "foo ");
    ASSERT_TRUE(stream.repetition_stopped);
    EXPECT_TRUE(stream.repetition_message.starts_with("Model reasoning stopped after a repetition loop was detected"));
    auto message = stream.repetition_message;
    // This would be a loop in the text channel as well, but the reply has already been stopped.
    for (int i = 0; i < 40; ++i)
        stream_emit_split(stream, { .reasoning = {}, .text = "bar " });
    EXPECT_EQ(hits, 1);
    EXPECT_TRUE(in_reasoning);
    EXPECT_EQ(stream.repetition_message, message) << "later hits change nothing";
}

TEST(StreamTakeTrimmed, hands_over_the_text_without_its_surrounding_white_space)
{
    struct Case {
        std::string text;
        std::string taken;
    };
    Case const cases[] = {
        { "", "" },
        { " \n\t ", "" },
        { "word", "word" },
        { "  two words \n", "two words" },
        { "\u00a0\u3000x y\u2003", "x y" },
        { "\xEF\xBB\xBFtext", "text" },
        { std::string(100000, 'y') + " ", std::string(100000, 'y') },
    };
    for (auto const& c : cases) {
        // The call empties its argument, so it works on a copy of the constant case.
        std::string text = c.text;
        EXPECT_EQ(stream_take_trimmed(text), c.taken) << c.text.substr(0, 20);
        EXPECT_TRUE(text.empty());
    }
}
