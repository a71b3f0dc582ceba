/*
 * Turns one tool call of the model into a series of requests to the cloud assistant and maps how
 * each one ends to the tool's result. `run` builds one call record from the settings and the
 * arguments, then loops: a check may end the call, a request is awaited, and its outcome either
 * ends the call or sends the loop round again. The record is shared by all rounds, so the
 * conversation and the chat id carry over, and a request must finish before the next one starts
 * because both change it.
 */
#include "agent/tools/assistant_tool.h"

#include "agent/text/text.h"
#include "agent/tools/assistant_tool_schema.h"
#include "agent/tools/file_access.h"
#include "base/text/uuid.h"

namespace zephrin::agent {

namespace {

    constexpr std::string_view API_SUFFIX = "/api/v1";
    constexpr std::string_view ABORTED_MESSAGE = "Box assistant call aborted.";

} // namespace

std::string BoxAssistantTool::name() const { return std::string(BOX_ASSISTANT_TOOL_NAME); }
std::string BoxAssistantTool::description() const { return box_assistant_description(); }
Json BoxAssistantTool::parameters() const { return box_assistant_parameters(); }

ErrorOr<std::string> BoxAssistantTool::summary_arg(Json const& arguments) const
{
    return box_assistant_summary(arguments);
}

std::string box_assistant_address(std::string_view base_url)
{
    // The slashes go first, or the suffix would not match: "host/api/v1/" becomes "host/api/v1"
    // and then "host".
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
    // Null, false, 0 and an empty text add nothing, while an empty list or object still counts as
    // given.
    if (tool_value_is_truthy(context))
        text += "\n\nContext:\n" + js_value_to_text(context);
    return text;
}

namespace {

    BoxAssistantCall new_call(BoxAssistantSettings const& settings, Json const& arguments)
    {
        // One copy under one lock, so address, token and headers belong together; the moves below
        // empty this copy, not the shared record.
        auto values = settings.copy();
        BoxAssistantCall call;
        call.box_address = box_assistant_address(values.base_url);
        call.chat_id = random_uuid_v4();
        call.token = std::move(values.token);
        call.extra_headers = std::move(values.extra_headers);
        Json text_part = { { "type", "text" }, { "text", box_assistant_task_text(arguments) } };
        call.conversation.push_back(Json {
            { "id", random_uuid_v4() }, { "role", "user" }, { "parts", Json::array({ std::move(text_part) }) } });
        return call;
    }

    // The result that ends the call before its next request, if one does.
    std::optional<ToolOutput> before_request(int started, std::stop_token const& cancel)
    {
        // `started` counts the requests already made: 0 to 24 let another go out, 25 ends the
        // call. Tested before the cancellation, so a call cancelled at the limit reports the
        // limit.
        if (started == BOX_ASSISTANT_REQUEST_LIMIT)
            return ToolOutput::failure(
                "Cloud approval continuation limit reached. Do not repeat previously completed actions.");
        if (cancel.stop_requested())
            return ToolOutput::failure(std::string(ABORTED_MESSAGE));
        return std::nullopt;
    }

    // The call's result after one request, or nothing when the conversation goes again.
    std::optional<ToolOutput> after_request(BoxAssistantOutcome outcome, std::stop_token const& cancel)
    {
        switch (outcome.kind) {
        case BoxAssistantOutcome::Kind::FinalText:
            if (outcome.reports_failure)
                return ToolOutput::failure(std::move(outcome.text));
            return ToolOutput::success(std::move(outcome.text));
        case BoxAssistantOutcome::Kind::Continue:
            return std::nullopt;
        case BoxAssistantOutcome::Kind::Failed:
            // After a cancellation the outcome's own text is dropped, so the model reads the same
            // message as for a cancel noticed between requests.
            if (cancel.stop_requested())
                return ToolOutput::failure(std::string(ABORTED_MESSAGE));
            return ToolOutput::failure("Box assistant request failed: " + outcome.text);
        }
        return ToolOutput::failure("Box assistant request failed: " + outcome.text);
    }

} // namespace

// The requests of one call on the runtime, one after the other on the context's sequence.
Task<ToolOutput> BoxAssistantTool::run(
    std::shared_ptr<Json const> arguments, std::shared_ptr<ToolContext> context) const
{
    auto call = std::make_shared<BoxAssistantCall>(new_call(*m_settings, *arguments));
    for (int started = 0;; ++started) {
        if (auto ended = before_request(started, context->cancel))
            co_return std::move(*ended);
        auto outcome = co_await box_assistant_request(call, context);
        if (auto ended = after_request(std::move(outcome), context->cancel))
            co_return std::move(*ended);
    }
}

} // namespace zephrin::agent
