#pragma once

#include "agent/provider/provider_settings.h"
#include "agent/provider/request_messages.h"
#include "agent/provider/stream_accumulator.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "records/session.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// One streamed chat completion: the request in the OpenAI-compatible wire form, the
// server-sent events read as they arrive, pieces handed to the callbacks, tool calls
// assembled, and the whole reply returned as one assistant message.
namespace zephrin::agent {

struct StreamOutcome {
    enum class Kind {
        Completed, // the reply finished normally
        Interrupted, // the stream opened but did not finish; the message holds what arrived
        Aborted, // cancelled before the reply head arrived
        RequestFailed, // no reply stream could be opened
    };
    Kind kind = Kind::Aborted;
    // Completed and Interrupted.
    std::optional<records::ChatMessage> message;
    // Interrupted and RequestFailed; an interruption by the turn's cancellation is of kind
    // Cancelled.
    Error error;
};

// The reply without a thread held while it streams: the request waits on the runtime
// and each piece is read as it arrives, on the awaiting step's sequence, where the
// callbacks run. Cancelling the token ends the request at once. Every silence is bounded
// by the settings' idle limit (300 s by default). What the step passes by reference
// stays its own until the reply has ended.
Task<StreamOutcome> provider_stream_chat(Runtime&, ProviderSettings const&,
    std::vector<records::ChatMessage> const& messages, std::vector<ToolDefinition> const& tools,
    StreamCallbacks callbacks, std::stop_token cancel);

// The request body as compact JSON with its keys in byte order.
std::string chat_request_body(
    ProviderSettings const&, std::vector<records::ChatMessage> const&, std::vector<ToolDefinition> const&);

// "Model stream was idle for {ms}ms and was stopped." for the settings' limit.
std::string idle_message(ProviderSettings const&);

struct PartialToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};
using ToolCallParts = std::map<uint64_t, PartialToolCall>;

// The index a streamed tool-call element names: a non-negative integer "index", else 0.
uint64_t tool_call_index(Json const& element);
void merge_tool_call_deltas(ToolCallParts&, Json const& array);
std::vector<records::ToolCall> finish_tool_calls(ToolCallParts const&);
// The same, taking the parts' texts instead of copying them.
std::vector<records::ToolCall> finish_tool_calls(ToolCallParts&&);

} // namespace zephrin::agent
