#include "agent/turn/tool_call.h"

#include "agent/safety/hard_blocks.h"
#include "agent/safety/secret_redaction.h"
#include "agent/text/text.h"
#include "agent/tools/tool_arguments.h"
#include "agent/tools/workspace_guard.h"
#include "base/error.h"
#include "base/strict_json.h"

#include <fmt/format.h>

namespace zephrin::agent {

namespace {

    namespace event = records::agent_event;

    std::string fail(ToolCallEnvironment& env, records::ToolCall const& call, std::string const& message,
        std::string const& label, std::shared_ptr<Json const> arguments)
    {
        env.send(event::ToolStart { call.id, call.name, std::move(arguments), label });
        env.send(event::ToolResult { call.id, call.name, message, true, std::nullopt });
        return ToolResult::failure(message).model_text();
    }

} // namespace

TurnTask<std::optional<std::string>> run_tool_call(
    records::ToolCall const& call, ToolCallEnvironment& env, TurnWaits& waits)
{
    auto const empty = [] { return std::make_shared<Json const>(Json::object()); };
    // Parsed once and then only read: the announcement and the tool share the value.
    std::shared_ptr<Json const> shared_arguments;
    if (!trim(call.arguments).empty()) {
        auto parsed = json::parse_text(call.arguments);
        if (!parsed)
            co_return fail(env, call, fmt::format("Invalid JSON arguments for tool \"{}\".", call.name),
                "(invalid arguments)", empty());
        shared_arguments = std::make_shared<Json const>(std::move(*parsed));
    } else {
        shared_arguments = empty();
    }
    Json const& arguments = *shared_arguments;

    std::shared_ptr<AgentTool const> tool;
    for (auto const& candidate : env.tools) {
        if (candidate->name() == call.name) {
            tool = candidate;
            break;
        }
    }
    std::optional<std::string> invalid;
    if (!arguments.is_object()) {
        invalid = "arguments must be an object";
    } else if (tool) {
        auto schema = tool->parameters();
        if (env.validate) {
            invalid = env.validate(arguments, &schema);
        } else if (auto checked = tool_args_validate(&schema, arguments); !checked) {
            invalid = checked.error().message;
        }
    }
    if (invalid)
        co_return fail(env, call, fmt::format("Invalid arguments for tool \"{}\": {}", call.name, *invalid),
            "(invalid arguments)", empty());
    if (!tool)
        co_return fail(env, call, fmt::format("Unknown tool \"{}\".", call.name), call.name, shared_arguments);

    auto label = tool->summary_arg(arguments);
    if (!label)
        co_return fail(env, call, redact_secrets(label.error().message), call.name, shared_arguments);
    env.send(event::ToolStart { call.id, call.name, shared_arguments, *label });

    if (tool->runs_commands()) {
        auto command_member = arguments.find("command");
        auto command = js_value_to_text(command_member == arguments.end() ? nullptr : &*command_member);
        if (auto reason = bash_hard_block(command, env.cwd)) {
            env.send(event::ToolResult { call.id, call.name, *reason, true, true });
            co_return "[blocked] " + *reason;
        }
    }

    ConsentQuery const query { call.name, *label, env.cwd, arguments, tool->is_read_only() };
    bool const allowed = co_await completion_of<bool>(
        [&](std::function<void(bool)> done) { waits.decide(env.decide, env.decide_async, query, std::move(done)); });
    if (!allowed) {
        env.send(event::ToolResult { call.id, call.name, std::string(DENIED_TEXT), true, true });
        co_return "[denied] " + std::string(DENIED_TEXT);
    }

    bool const writes_file = tool->writes_file();
    if (writes_file && env.capture_undo) {
        if (auto error = env.capture_undo(call.name, arguments)) {
            auto text = redact_secrets(*error);
            env.send(event::ToolResult { call.id, call.name, text, true, std::nullopt });
            co_return ToolResult::failure(text).model_text();
        }
    }

    auto context = std::make_shared<ToolContext>();
    context->root = env.root;
    context->cwd = env.cwd;
    context->cancel = env.cancel;
    if (env.request_permission) {
        context->request_permission
            = [request = env.request_permission, name = call.name, cancel = env.cancel](
                  std::string const& action, std::string const& description, Json const& action_arguments) {
                  return !cancel.stop_requested() && request(name, action, description, action_arguments);
              };
    }
    if (env.request_permission_async) {
        context->request_permission_async
            = [request = env.request_permission_async, name = call.name, cancel = env.cancel](std::string const& action,
                  std::string const& description, Json const& action_arguments, std::function<void(bool)> answered) {
                  if (cancel.stop_requested())
                      return answered(false);
                  request(name, action, description, action_arguments, std::move(answered));
              };
    }
    auto ran
        = co_await completion_of<std::optional<ToolResult>>([&](std::function<void(std::optional<ToolResult>)> done) {
              waits.run_tool(tool, shared_arguments, context, std::move(done));
          });
    // Stopped while the tool ran: the turn ends without its result, which the next turn
    // marks as interrupted.
    if (!ran)
        co_return std::nullopt;
    auto& result = *ran;

    std::optional<std::string> reported;
    {
        std::lock_guard lock(context->cwd_report_lock);
        reported = std::exchange(context->cwd_report, std::nullopt);
    }
    if (reported && workspace_contains(env.root, *reported))
        env.cwd = *reported;

    // The outcome decides, never the text: a failure's message may read like anything.
    if (result.outcome == ToolOutcome::Refused) {
        auto error = redact_secrets(result.text);
        env.send(event::ToolResult { call.id, call.name, error, true, std::nullopt });
        co_return ToolResult::failure(std::move(error)).model_text();
    }
    auto output = redact_secrets(result.model_text());
    bool const is_error = !result.succeeded();
    if (!is_error && writes_file && env.record_undo)
        env.record_undo();
    env.send(event::ToolResult { call.id, call.name, output, is_error, std::nullopt });
    co_return output;
}

std::string execute_tool_call(records::ToolCall const& call, ToolCallEnvironment& env)
{
    BlockingTurnWaits waits;
    std::optional<std::string> text;
    std::exception_ptr failure;
    run_tool_call(call, env, waits)
        .start([&](std::optional<std::string> value) { text = std::move(value).value_or(std::string()); },
            [&](std::exception_ptr thrown) { failure = thrown; });
    if (failure)
        std::rethrow_exception(failure);
    VERIFY(text.has_value());
    return std::move(*text);
}

} // namespace zephrin::agent
