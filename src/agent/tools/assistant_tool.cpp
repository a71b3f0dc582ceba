#include "agent/tools/assistant_tool.h"

#include "agent/text/text.h"
#include "agent/tools/assistant_tool_schema.h"
#include "agent/tools/file_access.h"
#include "base/uuid.h"

namespace zephrin::agent {

namespace {

    constexpr std::string_view API_SUFFIX = "/api/v1";
    constexpr std::string_view ABORTED_MESSAGE = "Box assistant call aborted.";
    constexpr std::string_view ERROR_PREFIX = "[error] ";

} // namespace

std::string BoxAssistantTool::name() const { return std::string(BOX_ASSISTANT_TOOL_NAME); }
std::string BoxAssistantTool::description() const { return box_assistant_description(); }
Json BoxAssistantTool::parameters() const { return box_assistant_parameters(); }

ErrorOr<std::string> BoxAssistantTool::summary_arg(Json const& arguments) const
{
    return box_assistant_summary(arguments);
}

ToolResult BoxAssistantTool::execute(Json const& arguments, ToolContext& context) const
{
    return box_assistant_execute(*m_settings, arguments, context);
}

std::string box_assistant_address(std::string_view base_url)
{
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    if (base_url.ends_with(API_SUFFIX))
        base_url.remove_suffix(API_SUFFIX.size());
    return std::string(base_url);
}

std::string box_assistant_task_text(Json const& arguments)
{
    auto text = js_value_to_text(tool_argument(arguments, "prompt"));
    auto const* context = tool_argument(arguments, "context");
    if (tool_value_is_truthy(context))
        text += "\n\nContext:\n" + js_value_to_text(context);
    return text;
}

ToolResult box_assistant_execute(BoxAssistantSettings const& settings, Json const& arguments, ToolContext& context)
{
    auto values = settings.copy();
    BoxAssistantCall call;
    call.box_address = box_assistant_address(values.base_url);
    call.chat_id = random_uuid_v4();
    call.token = std::move(values.token);
    call.extra_headers = std::move(values.extra_headers);
    Json text_part = { { "type", "text" }, { "text", box_assistant_task_text(arguments) } };
    call.conversation.push_back(
        Json { { "id", random_uuid_v4() }, { "role", "user" }, { "parts", Json::array({ std::move(text_part) }) } });

    for (int started = 0;; ++started) {
        if (started == BOX_ASSISTANT_REQUEST_LIMIT)
            return ToolResult::failure(
                "Cloud approval continuation limit reached. Do not repeat previously completed actions.");
        if (context.cancel.stop_requested())
            return ToolResult::failure(std::string(ABORTED_MESSAGE));
        auto outcome = box_assistant_request(call, context);
        switch (outcome.kind) {
        case BoxAssistantOutcome::Kind::FinalText:
            // The model reads the prefix a failure's text carries from the turn instead.
            if (outcome.reports_failure)
                return ToolResult::failure(outcome.text.substr(ERROR_PREFIX.size()));
            return ToolResult::success(std::move(outcome.text));
        case BoxAssistantOutcome::Kind::Continue:
            continue;
        case BoxAssistantOutcome::Kind::Failed:
            if (context.cancel.stop_requested())
                return ToolResult::failure(std::string(ABORTED_MESSAGE));
            return ToolResult::failure("Box assistant request failed: " + outcome.text);
        }
    }
}

} // namespace zephrin::agent
