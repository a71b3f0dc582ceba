#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <optional>
#include <string>
#include <unordered_map>

// The cloud assistant's reply as it streams in: each UI-message chunk, in arrival order,
// is folded into one assistant message (its id, metadata and ordered parts: text,
// reasoning, step starts, sources, files, the assistant's own tool calls and data parts).
// The reducer does no input or output and never waits. A state belongs to one request
// and is changed by one thread at a time.
namespace zephrin::agent {

// A tool call announced by "tool-input-start", whose input arrives in pieces.
struct UiPartialToolCall {
    std::string input_text;
    std::string tool_name;
    bool dynamic = false;
    std::optional<Json> title;
};

struct UiMessageStreamState {
    // {"id", "role": "assistant", "parts": [...], "metadata"?}
    Json message;
    // Text and reasoning parts that still take deltas, by their chunk id.
    std::unordered_map<std::string, size_t> active_text;
    std::unordered_map<std::string, size_t> active_reasoning;
    // Never removed: a later chunk of the same call may still name it.
    std::unordered_map<std::string, UiPartialToolCall> partial_tool_calls;
};

// Around the message a continuation resumes (an object), or a fresh one with the empty id.
UiMessageStreamState new_ui_message_stream_state(std::optional<Json> message = std::nullopt);

// Folds one chunk (a JSON object) into the state. Every check comes before the first
// change, so a refused chunk leaves the state as it was; the error's message is the
// text the stream reports.
[[nodiscard]] ErrorOr<void> apply_ui_message_chunk(UiMessageStreamState&, Json const& chunk);

// The message's parts; a missing or malformed "parts" becomes an empty array first.
Json& ui_message_parts(UiMessageStreamState&);

// The texts of the "text" parts in order, joined by line feeds, trimmed of Unicode white
// space and U+FEFF.
std::string ui_message_text(UiMessageStreamState&);

} // namespace zephrin::agent
