/*
 * Turns stored chat messages and tool definitions into the JSON sent to the model. Messages have
 * two routes, one building a Json value and one writing straight to a JsonWriter; both must give
 * the same text, so a change to one belongs in the other too. They share the role names and the
 * check on tool-call arguments. Tools likewise come as a value or as text, though there the member
 * order differs.
 */
#include "agent/provider/request_messages.h"

#include "agent/text/text.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"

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
        // Reached only by a value outside the named roles.
        return "user";
    }

    // Arguments go back to the model as the text it wrote when that is a JSON object, and
    // as "{}" otherwise, so a broken call cannot break the next request. The text is only
    // checked, never built into a value: a write_file call's arguments may be megabytes.
    std::string_view arguments_to_send(std::string const& arguments)
    {
        if (trim(arguments).empty())
            return "{}";
        json::TextSource source(arguments);
        // The checks run left to right on one source, so the shape is known before skip moves past
        // the value; an array such as [1] already stops at peek.
        bool const object = source.peek() == json::Shape::Object && source.skip() && source.finish();
        // The result views either the caller's string or a literal, so the string must outlive it.
        // Blanks around a valid object are sent along, as trim only served the test above.
        return object ? std::string_view(arguments) : std::string_view("{}");
    }

    std::string compact(Json const& value) { return json::to_text(value); }

} // namespace

Json collect_request_tool_calls(std::vector<records::ToolCall> const& calls)
{
    Json array = Json::array();
    for (auto const& call : calls) {
        // The arguments are sent as a JSON string holding JSON text, not as a nested object.
        array.push_back({ { "id", call.id }, { "type", "function" },
            { "function",
                { { "name", call.name }, { "arguments", std::string(arguments_to_send(call.arguments)) } } } });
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
            // Empty content becomes null only beside tool calls; an assistant message without
            // calls keeps "".
            object["content"] = message.content.empty() ? Json(nullptr) : Json(message.content);
            if (message.reasoning && !message.reasoning->empty())
                object["reasoning_content"] = *message.reasoning;
            object["tool_calls"] = collect_request_tool_calls(*message.tool_calls);
        } else {
            // Takes system and user messages, and assistant messages whose call list is absent or
            // empty.
            object["role"] = role_name(message.role);
            object["content"] = message.content;
            if (message.role == MessageRole::Assistant && message.reasoning && !message.reasoning->empty())
                object["reasoning_content"] = *message.reasoning;
        }
        return object;
    }
}

void write_request_message(json::JsonWriter& writer, records::ChatMessage const& message)
{
    // The members in byte order, as request_message_object's value is written, with the
    // texts written from the message itself rather than copied into a value first.
    using records::MessageRole;
    // Decides both the null content and the tool_calls array, matching the assistant branch of
    // request_message_object.
    bool const calls = message.role == MessageRole::Assistant && message.tool_calls && !message.tool_calls->empty();
    writer.begin_object();
    writer.key("content");
    if (calls && message.content.empty())
        writer.null();
    else
        writer.string(message.content);
    if (message.role == MessageRole::Assistant && message.reasoning && !message.reasoning->empty()) {
        writer.key("reasoning_content");
        writer.string(*message.reasoning);
    }
    // Byte order fixes where each key goes: content, reasoning_content, role, tool_call_id,
    // tool_calls. The last two part at "_" against "s", and "_" is the lower byte. A new member
    // has to be written at its sorted place or the two texts differ.
    writer.key("role");
    writer.string(role_name(message.role));
    if (message.role == MessageRole::Tool && message.tool_call_id) {
        writer.key("tool_call_id");
        writer.string(*message.tool_call_id);
    }
    if (calls) {
        writer.key("tool_calls");
        writer.begin_array();
        for (auto const& call : *message.tool_calls) {
            writer.begin_object();
            // The same order holds inside a call: function, id, type, and within function,
            // arguments before name.
            writer.key("function");
            writer.begin_object();
            writer.key("arguments");
            writer.string(arguments_to_send(call.arguments));
            writer.key("name");
            writer.string(call.name);
            writer.end_object();
            writer.key("id");
            writer.string(call.id);
            writer.key("type");
            writer.string("function");
            writer.end_object();
        }
        writer.end_array();
    }
    writer.end_object();
}

// Elements already in out stay in front of the new ones.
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
    // Put together by hand because a Json value is written in byte order, which would place
    // function before type and description before name. The name and description still go through
    // compact for their quotes and escapes: a"b becomes "a\"b". The closing braces end the
    // function object and then the outer one.
    return R"({"type":"function","function":{"name":)" + compact(Json(tool.name)) + R"(,"description":)"
        + compact(Json(tool.description)) + R"(,"parameters":)" + compact(tool.parameters) + "}}";
}

std::vector<ToolSchema> collect_tool_schemas(std::vector<ToolDefinition> const& tools)
{
    std::vector<ToolSchema> schemas;
    schemas.reserve(tools.size());
    // Descriptions are left out; the schemas keep the order of the tools.
    for (auto const& tool : tools)
        schemas.push_back({ tool.name, tool.parameters });
    return schemas;
}

} // namespace zephrin::agent
