#include "agent/turn/tool_call.h"

#include "agent/safety/hard_blocks.h"
#include "agent/safety/secret_redaction.h"
#include "agent/text/text.h"
#include "agent/tools/tool_arguments.h"
#include "agent/tools/workspace_guard.h"
#include "base/strict_json.h"

#include <fmt/format.h>

namespace zephrin::agent {

namespace {

    namespace event = records::agent_event;

    std::string fail(ToolCallEnvironment& env, records::ToolCall const& call, std::string const& message,
        std::string const& label, Json const& arguments)
    {
        env.send(event::ToolStart { call.id, call.name, arguments, label });
        env.send(event::ToolResult { call.id, call.name, message, true, std::nullopt });
        return "[error] " + message;
    }

} // namespace

std::string execute_tool_call(records::ToolCall const& call, ToolCallEnvironment& env)
{
    Json const empty = Json::object();
    Json arguments = Json::object();
    if (!trim(call.arguments).empty()) {
        auto parsed = json::parse_text(call.arguments);
        if (!parsed)
            return fail(env, call, fmt::format("Invalid JSON arguments for tool \"{}\".", call.name),
                "(invalid arguments)", empty);
        arguments = std::move(*parsed);
    }

    AgentTool const* tool = nullptr;
    for (auto const& candidate : env.tools) {
        if (candidate->name() == call.name) {
            tool = candidate.get();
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
        return fail(env, call, fmt::format("Invalid arguments for tool \"{}\": {}", call.name, *invalid),
            "(invalid arguments)", empty);
    if (!tool)
        return fail(env, call, fmt::format("Unknown tool \"{}\".", call.name), call.name, arguments);

    auto label = tool->summary_arg(arguments);
    if (!label)
        return fail(env, call, redact_secrets(label.error()), call.name, arguments);
    env.send(event::ToolStart { call.id, call.name, arguments, *label });

    if (call.name == "bash") {
        auto command_member = arguments.find("command");
        auto command = js_value_to_text(command_member == arguments.end() ? nullptr : &*command_member);
        if (auto reason = bash_hard_block(command)) {
            env.send(event::ToolResult { call.id, call.name, *reason, true, true });
            return "[blocked] " + *reason;
        }
    }

    bool allowed = env.decide ? env.decide({ call.name, *label, env.cwd, arguments, tool->is_read_only() })
                              : tool->is_read_only();
    if (!allowed) {
        env.send(event::ToolResult { call.id, call.name, std::string(DENIED_TEXT), true, true });
        return "[denied] " + std::string(DENIED_TEXT);
    }

    bool const writes_file = call.name == "write_file" || call.name == "edit_file";
    if (writes_file && env.capture_undo) {
        if (auto error = env.capture_undo(call.name, arguments)) {
            auto text = redact_secrets(*error);
            env.send(event::ToolResult { call.id, call.name, text, true, std::nullopt });
            return "[error] " + text;
        }
    }

    ToolContext context;
    context.root = env.root;
    context.cwd = env.cwd;
    context.cancel = env.cancel;
    if (env.request_permission) {
        context.request_permission = [&env, name = call.name, cancel = env.cancel](std::string const& action,
                                         std::string const& description, Json const& action_arguments) {
            return !cancel.stop_requested() && env.request_permission(name, action, description, action_arguments);
        };
    }
    auto outcome = tool->execute(arguments, context);

    std::optional<std::string> reported;
    {
        std::lock_guard lock(context.cwd_report_lock);
        reported = std::exchange(context.cwd_report, std::nullopt);
    }
    if (reported && workspace_contains(env.root, *reported))
        env.cwd = *reported;

    if (!outcome) {
        auto error = redact_secrets(outcome.error());
        env.send(event::ToolResult { call.id, call.name, error, true, std::nullopt });
        return "[error] " + error;
    }
    auto output = redact_secrets(*outcome);
    bool const is_error = output.size() >= 7 && output.starts_with("[error]");
    if (!is_error && writes_file && env.record_undo)
        env.record_undo();
    env.send(event::ToolResult { call.id, call.name, output, is_error, std::nullopt });
    return output;
}

} // namespace zephrin::agent
