#include "agent/turn/turn_waits.h"

#include "agent/turn/tool_call.h"

#include <mutex>

namespace zephrin::agent {

void TurnWaits::ask_consent(DecideConsent const& decide, ConsentQuery const& query, std::function<void(bool)> done)
{
    if (decide)
        return decide(query, std::move(done));
    done(query.read_only);
}

void TurnWaits::start_tool(std::shared_ptr<AgentTool const> tool, std::shared_ptr<Json const> arguments,
    std::shared_ptr<ToolContext> context, std::function<void(std::optional<ToolOutput>)> done)
{
    context->runtime = &m_runtime;
    context->sequence = m_sequence;
    // The tool's outcome and the turn's stop race; the first call of the completion
    // counts, and it ends the wait on the turn's sequence whatever thread makes it.
    struct StopWatch {
        std::mutex mutex;
        std::optional<std::stop_callback<std::function<void()>>> callback;
    };
    auto watch = std::make_shared<StopWatch>();
    {
        std::scoped_lock lock(watch->mutex);
        watch->callback.emplace(context->cancel, std::function<void()>([done] { done(std::nullopt); }));
    }
    tool->start(std::move(arguments), context, [done, watch](ToolOutput outcome) {
        {
            std::scoped_lock lock(watch->mutex);
            watch->callback.reset();
        }
        done(std::move(outcome));
    });
}

} // namespace zephrin::agent
