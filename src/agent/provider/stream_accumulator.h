#pragma once

#include "agent/provider/repetition.h"
#include "agent/provider/text_tool_calls.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

// The text side of one streamed reply: reasoning and content collected, every new piece
// handed to the caller at once, a leading <think> section moved to the reasoning, tool
// calls written as text kept out of the live text, and both channels watched for a
// repetition loop.
namespace zephrin::agent {

struct StreamCallbacks {
    std::function<void(std::string_view)> on_reasoning_delta;
    std::function<void(std::string_view)> on_text_delta;
    std::function<void(uint64_t index, std::string_view id, std::string_view tool)> on_tool_input_start;
    std::function<void(RepetitionHit const&, bool in_reasoning)> on_repetition;
};

// Moves a think section at the very start of the content to the reasoning; the same
// tags later on are ordinary text. Holds back at most the start of a tag.
struct ThinkSplitter {
    std::string buffer;
    bool in_think = false;
    bool decided = false;
};

struct SplitParts {
    std::string reasoning;
    std::string text;
};

// The piece is taken: past the start of the reply a piece of plain text becomes the text
// part as it is, without a copy.
SplitParts think_splitter_push(ThinkSplitter&, std::string chunk);

// One reply's state. Not shared: the stream that reads the reply owns it and calls these
// functions from one thread (or one sequence) at a time, and the callbacks run on that
// same thread, inside the call that produced the piece.
struct StreamAccumulator {
    ThinkSplitter think;
    TextToolCallFilter filter;
    RepetitionDetector text_detector;
    RepetitionDetector reasoning_detector;
    // All content after the think split, tool-call markup included, as received.
    std::string content_text;
    std::string reasoning_text;
    std::string repetition_message;
    bool repetition_stopped = false;
    StreamCallbacks callbacks;
};

void stream_emit_split(StreamAccumulator&, SplitParts const&);
void stream_add_reasoning(StreamAccumulator&, std::string_view text);
void stream_check_repetition(StreamAccumulator&, std::string_view text, bool is_reasoning);
void stream_flush_think(StreamAccumulator&);
void stream_flush_filter(StreamAccumulator&);

// Takes the text out with its surrounding white space cut off, leaving it empty. The
// buffer itself is handed over (cut in place), so a large reply is not copied at its end.
std::string stream_take_trimmed(std::string& text);

} // namespace zephrin::agent
