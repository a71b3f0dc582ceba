#pragma once

#include "base/json/json.h"
#include "records/session.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Some models behind the chat endpoint never fill the structured tool-call fields;
// they write their calls into the reply text as markup, either
//   <tool_call>{"name":"read","arguments":{...}}</tool_call>
// or
//   <function=read><parameter=path>src</parameter></function>
// (the latter also inside <tool_call>). The filter keeps that markup out of the text
// shown while the reply streams; the parser turns it into tool calls once the reply
// is complete. Both run on the stream's task; nothing here is shared between streams
// except the compiled patterns.
namespace zephrin::agent {

// One offered tool as the parser sees it: its name and its JSON schema of parameters.
struct ToolSchema {
    std::string name;
    Json parameters;
};

// Byte offset of the earliest "<tool_call>" or "<function=" in the text.
std::optional<size_t> find_text_tool_call_start(std::string_view text);

// Holds back, from the live text of one reply, whatever may be or is tool-call markup.
// `pending` is a tail that may still grow into a marker; once a marker has been seen
// `capturing` stays set and everything from the marker on collects in `captured`.
struct TextToolCallFilter {
    std::string pending;
    bool capturing { false };
    std::string captured;
};

// Feeds one content piece and gives the text that may be shown now (possibly empty,
// possibly holding text kept back from earlier pieces). The work is proportional to
// the piece: at most the few bytes of a possible marker are looked at again.
std::string text_tool_call_filter_push(TextToolCallFilter& filter, std::string_view chunk);

// End of the reply: takes out what the filter still holds, `pending` then `captured`,
// leaving both empty. The caller empties `captured` first when the markup became calls.
std::string text_tool_call_filter_flush(TextToolCallFilter& filter);

struct TextToolCalls {
    // The text before the first marker, byte for byte.
    std::string content;
    // Never empty, in the order of the blocks in the text.
    std::vector<records::ToolCall> calls;
};

// Reads the tool calls written as markup at the end of a complete reply. All or
// nothing: any block that cannot become a call of an offered tool, or any other text
// after the first marker, gives nothing (and no message), so the caller keeps the reply
// as it is. Each call gets a fresh id "call_<uuid v4>".
std::optional<TextToolCalls> parse_text_tool_calls(std::string_view text, std::span<ToolSchema const> tools);

} // namespace zephrin::agent
