#pragma once

#include "agent/tools/agent_tool.h"

#include "support/turned_runtime.h"

#include <expected>
#include <memory>
#include <string>

namespace zephrin::agent::test {

// What a call shows the model, with a refused call apart: the text the model reads for a
// success or a failure the tool ran into, the bare message of a refused call as the error.
inline std::expected<std::string, std::string> model_view(ToolOutput result)
{
    if (result.outcome == ToolOutcome::Refused)
        return std::unexpected(std::move(result.text));
    return result.model_text();
}

// One call of the tool, run from the sequence it is awaited on, as the turn runs it.
inline Task<ToolOutput> run_here(
    std::shared_ptr<AgentTool const> tool, std::shared_ptr<Json const> arguments, std::shared_ptr<ToolContext> context)
{
    context->sequence = *co_await this_sequence();
    co_return co_await tool->run(std::move(arguments), std::move(context));
}

// Starts one call of the tool on the context's sequence, where `done` gets its outcome
// (a failure of the tool's own code as a refusal).
inline void start_tool(std::shared_ptr<AgentTool const> tool, std::shared_ptr<Json const> arguments,
    std::shared_ptr<ToolContext> context, std::function<void(ToolOutput)> done)
{
    auto sequence = *context->sequence;
    sequence.post([tool = std::move(tool), arguments = std::move(arguments), context = std::move(context), done] {
        tool->run(arguments, context).start(done, [done](std::exception_ptr failure) {
            done(ToolOutput::refused(thrown_error(failure).message));
        });
    });
}

// Runs one call of the tool to its end on a runtime the test turns, with the context's
// folders, token and permission question; the folder the call reported comes back in
// `context`.
inline ToolOutput run_tool(std::shared_ptr<AgentTool const> tool, Json arguments, ToolContext& context)
{
    test_support::TurnedRuntime turned;
    auto shared = std::make_shared<ToolContext>();
    shared->root = context.root;
    shared->cwd = context.cwd;
    shared->cancel = context.cancel;
    shared->request_permission = context.request_permission;
    shared->runtime = &turned.runtime;
    auto shared_arguments = std::make_shared<Json const>(std::move(arguments));
    auto result = turned.run(run_here(std::move(tool), std::move(shared_arguments), shared));
    context.cwd_report = shared->cwd_report;
    return result;
}

} // namespace zephrin::agent::test
