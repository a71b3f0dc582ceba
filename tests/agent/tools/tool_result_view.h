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
    auto result = turned.wait<ToolOutput>([&](Sequence sequence, std::function<void(ToolOutput)> done) {
        shared->sequence = std::move(sequence);
        tool->start(shared_arguments, shared, std::move(done));
    });
    context.cwd_report = shared->cwd_report;
    return result;
}

} // namespace zephrin::agent::test
