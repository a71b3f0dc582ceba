#include "agent/turn/tool_call.h"

#include "agent/safety/known_secrets.h"
#include "agent/safety/secret_redaction.h"
#include "agent/safety/shell_judgement.h"
#include "agent/text/text.h"
#include "agent/tools/tool_arguments.h"
#include "agent/tools/workspace_guard.h"
#include "base/error.h"
#include "base/json/strict_json.h"

#include <fmt/format.h>
#include <variant>

namespace zephrin::agent {

namespace {

    namespace event = records::agent_event;

    // A call that ended before its tool ran: announced, with the text the model is given.
    struct EndedCall {
        std::string model_text;
    };

    EndedCall fail(ToolCallEnvironment& env, records::ToolCall const& call, std::string const& message,
        std::string const& label, std::shared_ptr<Json const> arguments)
    {
        env.send(event::ToolStart { call.id, call.name, std::move(arguments), label });
        env.send(event::ToolResult { call.id, call.name, message, true, std::nullopt });
        return { ToolOutput::failure(message).model_text() };
    }

    struct PreparedCall {
        // Parsed once and then only read: the announcement and the tool share the value.
        std::shared_ptr<Json const> arguments;
        std::shared_ptr<AgentTool const> tool;
        std::string label;
    };

    // The call's arguments parsed and checked against its tool's schema, the tool found
    // and its label made; or the call ended, announced.
    std::variant<PreparedCall, EndedCall> prepare_call(records::ToolCall const& call, ToolCallEnvironment& env)
    {
        auto const empty = [] { return std::make_shared<Json const>(Json::object()); };
        std::shared_ptr<Json const> shared_arguments;
        if (!trim(call.arguments).empty()) {
            auto parsed = json::parse_text(call.arguments);
            if (!parsed)
                return fail(env, call, fmt::format("Invalid JSON arguments for tool \"{}\".", call.name),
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
        ErrorOr<void> valid;
        if (!arguments.is_object()) {
            valid = make_error("arguments must be an object", ErrorKind::InvalidInput);
        } else if (tool) {
            auto schema = tool->parameters();
            valid = tool_args_validate(&schema, arguments);
        }
        if (!valid)
            return fail(env, call,
                fmt::format("Invalid arguments for tool \"{}\": {}", call.name, valid.error().message),
                "(invalid arguments)", empty());
        if (!tool)
            return fail(env, call, fmt::format("Unknown tool \"{}\".", call.name), call.name, shared_arguments);

        auto label = tool->summary_arg(arguments);
        if (!label)
            return fail(env, call, redact_secrets(label.error().message), call.name, shared_arguments);
        return PreparedCall { std::move(shared_arguments), std::move(tool), std::move(*label) };
    }

    std::shared_ptr<ToolContext> tool_context(records::ToolCall const& call, ToolCallEnvironment const& env)
    {
        auto context = std::make_shared<ToolContext>();
        context->root = env.root;
        context->cwd = env.cwd;
        context->cancel = env.cancel;
        context->sandbox = env.sandbox;
        if (env.request_permission) {
            context->request_permission = [request = env.request_permission, name = call.name, cancel = env.cancel](
                                              std::string const& action, std::string const& description,
                                              Json const& action_arguments, std::function<void(bool)> answered) {
                if (cancel.stop_requested())
                    return answered(false);
                request(name, action, description, action_arguments, std::move(answered));
            };
        }
        return context;
    }

    // The tool's result as the history keeps it, announced; the folder it ended in adopted
    // when inside the root.
    std::string report_result(records::ToolCall const& call, ToolCallEnvironment& env, ToolContext& context,
        ToolOutput const& result, bool writes_file, KnownSecrets const& secrets)
    {
        std::optional<std::string> reported;
        {
            std::lock_guard lock(context.cwd_report_lock);
            reported = std::exchange(context.cwd_report, std::nullopt);
        }
        // In the root's own spelling: a shell reports its real folder, which the file tools
        // would otherwise take for a folder outside a root opened through a link.
        if (auto adopted = reported ? workspace_spelling(env.root, *reported) : std::nullopt)
            env.cwd = std::move(*adopted);

        // The secrets of the workspace and the SSH keys go first, as the files hold them:
        // the patterns could change part of one and leave the rest of it behind.
        // The outcome decides, never the text: a failure's message may read like anything.
        if (result.outcome == ToolOutcome::Refused) {
            auto error = redact_secrets(secrets.redact(result.text));
            env.send(event::ToolResult { call.id, call.name, error, true, std::nullopt });
            return ToolOutput::failure(std::move(error)).model_text();
        }
        auto output = redact_secrets(secrets.redact(result.model_text()));
        bool const is_error = !result.succeeded();
        if (!is_error && writes_file && env.record_undo)
            env.record_undo();
        env.send(event::ToolResult { call.id, call.name, output, is_error, std::nullopt });
        return output;
    }

} // namespace

Task<std::optional<std::string>> run_tool_call(
    records::ToolCall const& call, ToolCallEnvironment& env, TurnWaits& waits)
{
    auto prepared = prepare_call(call, env);
    if (auto* ended = std::get_if<EndedCall>(&prepared))
        co_return std::move(ended->model_text);
    auto& ready = std::get<PreparedCall>(prepared);
    auto const& tool = ready.tool;
    auto const& label = ready.label;
    Json const& arguments = *ready.arguments;
    env.send(event::ToolStart { call.id, call.name, ready.arguments, label });

    std::shared_ptr<ShellJudgement const> judgement;
    if (tool->runs_commands()) {
        auto command_member = arguments.find("command");
        auto command = js_value_to_text(command_member == arguments.end() ? nullptr : &*command_member);
        // The rules look at the files the command names and the folders it reads whole.
        auto judge = [command, cwd = env.cwd] {
            return std::make_shared<ShellJudgement const>(judge_shell_line(command, cwd));
        };
        judgement = co_await on_blocking_pool(waits.runtime(), judge);
        if (auto const& reason = judgement->block) {
            env.send(event::ToolResult { call.id, call.name, *reason, true, true });
            co_return "[blocked] " + *reason;
        }
    }

    ConsentQuery const query { call.name, label, env.cwd, arguments, tool->is_read_only(), judgement };
    if (!co_await waits.decide(env.decide, query)) {
        env.send(event::ToolResult { call.id, call.name, std::string(DENIED_TEXT), true, true });
        co_return "[denied] " + std::string(DENIED_TEXT);
    }

    bool const writes_file = tool->writes_file();
    if (writes_file && env.capture_undo) {
        if (auto captured = env.capture_undo(call.name, arguments); !captured) {
            auto text = redact_secrets(captured.error().message);
            env.send(event::ToolResult { call.id, call.name, text, true, std::nullopt });
            co_return ToolOutput::failure(text).model_text();
        }
    }

    auto context = tool_context(call, env);
    context->runtime = &waits.runtime();
    context->sequence = waits.sequence();
    // A stop ends the wait at once, whatever the tool is doing: the tool is told through
    // the context's token, and its run ends where it waits. The turn then ends without
    // its result, which the next turn marks as interrupted.
    auto ran = co_await until_stopped(tool->run(ready.arguments, context), context->cancel);
    if (!ran)
        co_return std::nullopt;
    auto gather = [root = env.root] { return KnownSecrets::of_workspace(root); };
    auto secrets = co_await on_blocking_pool(waits.runtime(), gather);
    co_return report_result(call, env, *context, *ran, writes_file, *secrets);
}

} // namespace zephrin::agent
