#pragma once

#include "agent/provider/text_tool_calls.h"
#include "base/json/json.h"
#include "records/session.h"

#include <string>
#include <vector>

namespace zephrin::json {
class JsonWriter;
}

// The conversation and the offered tools in the wire form of the chat-completions API.
namespace zephrin::agent {

struct ToolDefinition {
    std::string name;
    std::string description;
    // The JSON schema of the arguments.
    Json parameters;
};

// The wire object of one message.
Json request_message_object(records::ChatMessage const&);

// The same object written straight into `writer`, byte for byte its text.
void write_request_message(json::JsonWriter&, records::ChatMessage const&);

// One message object per message, in order, appended to `out`.
void collect_request_messages(std::vector<records::ChatMessage> const&, Json& out);

Json collect_request_tool_calls(std::vector<records::ToolCall> const&);

Json provider_tool_object(ToolDefinition const&);

// {"type":"function","function":{"name":…,"description":…,"parameters":…}} in exactly
// this order, compact: what the context budget measures a tool by.
std::string provider_tool_definition_text(ToolDefinition const&);

// The name and parameters of each tool, in order, for the parser of tool calls written
// as text.
std::vector<ToolSchema> collect_tool_schemas(std::vector<ToolDefinition> const&);

} // namespace zephrin::agent
