#include "agent/provider/request_messages.h"

#include "agent/text/text.h"
#include "base/json_text.h"
#include "base/strict_json.h"

namespace zephrin::agent {

namespace {

    std::string_view role_name(records::MessageRole role)
    {
        switch (role) {
        case records::MessageRole::System:
            return "system";
        case records::MessageRole::User:
            return "user";
        case records::MessageRole::Assistant:
            return "assistant";
        case records::MessageRole::Tool:
            return "tool";
        }
        return "user";
    }

    // Arguments go back to the model as the text it wrote when that is a JSON object, and
    // as "{}" otherwise, so a broken call cannot break the next request.
    std::string arguments_to_send(std::string const& arguments)
    {
        if (trim(arguments).empty())
            return "{}";
        auto parsed = json::parse_text(arguments);
        return parsed && parsed->is_object() ? arguments : "{}";
    }

    std::string compact(Json const& value) { return json::to_text(value); }

} // namespace

Json collect_request_tool_calls(std::vector<records::ToolCall> const& calls)
{
    Json array = Json::array();
    for (auto const& call : calls) {
        array.push_back({ { "id", call.id }, { "type", "function" },
            { "function", { { "name", call.name }, { "arguments", arguments_to_send(call.arguments) } } } });
    }
    return array;
}

Json request_message_object(records::ChatMessage const& message)
{
    using records::MessageRole;
    {
        Json object = Json::object();
        if (message.role == MessageRole::Tool) {
            object["role"] = "tool";
            if (message.tool_call_id)
                object["tool_call_id"] = *message.tool_call_id;
            object["content"] = message.content;
        } else if (message.role == MessageRole::Assistant && message.tool_calls && !message.tool_calls->empty()) {
            object["role"] = "assistant";
            object["content"] = message.content.empty() ? Json(nullptr) : Json(message.content);
            if (message.reasoning && !message.reasoning->empty())
                object["reasoning_content"] = *message.reasoning;
            object["tool_calls"] = collect_request_tool_calls(*message.tool_calls);
        } else {
            object["role"] = role_name(message.role);
            object["content"] = message.content;
            if (message.role == MessageRole::Assistant && message.reasoning && !message.reasoning->empty())
                object["reasoning_content"] = *message.reasoning;
        }
        return object;
    }
}

void collect_request_messages(std::vector<records::ChatMessage> const& messages, Json& out)
{
    for (auto const& message : messages)
        out.push_back(request_message_object(message));
}

Json provider_tool_object(ToolDefinition const& tool)
{
    return { { "type", "function" },
        { "function",
            { { "name", tool.name }, { "description", tool.description }, { "parameters", tool.parameters } } } };
}

std::string provider_tool_definition_text(ToolDefinition const& tool)
{
    return R"({"type":"function","function":{"name":)" + compact(Json(tool.name)) + R"(,"description":)"
        + compact(Json(tool.description)) + R"(,"parameters":)" + compact(tool.parameters) + "}}";
}

std::vector<ToolSchema> collect_tool_schemas(std::vector<ToolDefinition> const& tools)
{
    std::vector<ToolSchema> schemas;
    schemas.reserve(tools.size());
    for (auto const& tool : tools)
        schemas.push_back({ tool.name, tool.parameters });
    return schemas;
}

} // namespace zephrin::agent
