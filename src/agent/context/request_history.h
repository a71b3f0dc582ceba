#pragma once

#include "records/session.h"

#include <optional>
#include <string>
#include <vector>

// Rewritings that keep what the model sees truthful and small without touching what
// the session stores: earlier turns' reasoning left out, reads made stale by a later
// write or covered by a later read replaced by a one-line marker, and a synthetic
// result for a call the history has none for.
namespace zephrin::agent {

// Both rewrite the messages they are given: a caller that has a copy of its own hands
// it over by moving it in, so a long history is not copied once more per request.
std::vector<records::ChatMessage> prepare_request_history(std::vector<records::ChatMessage>);

std::vector<records::ChatMessage> mark_superseded_reads(std::vector<records::ChatMessage>);

records::ChatMessage interrupted_tool_result(records::ToolCall const&);

// A saved history as a session agent takes it back: system messages dropped (the agent
// supplies its own) and tool results redacted, since they were stored as the tools gave
// them.
std::vector<records::ChatMessage> filter_loaded_history(std::vector<records::ChatMessage> messages);

// The comparison form of the "path" a call's arguments name, if any.
std::optional<std::string> tool_call_path_key(std::string const& arguments);

} // namespace zephrin::agent
