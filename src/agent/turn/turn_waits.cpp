#include "agent/turn/turn_waits.h"

#include "agent/turn/tool_call.h"

#include <atomic>
#include <mutex>

namespace zephrin::agent {

namespace {

    // A completion that may be called from any thread, at most once counted, and always
    // runs on the sequence.
    template<typename T> std::function<void(T)> on_sequence(Sequence sequence, std::function<void(T)> done)
    {
        auto shared = std::make_shared<std::function<void(T)>>(std::move(done));
        return [sequence = std::move(sequence), shared](T value) {
            sequence.post([shared, value = std::move(value)]() mutable {
                if (auto done = std::exchange(*shared, nullptr))
                    done(std::move(value));
            });
        };
    }

} // namespace

void BlockingTurnWaits::stream_chat(ProviderSettings const& settings, std::vector<records::ChatMessage> const& messages,
    std::vector<ToolDefinition> const& tools, StreamCallbacks callbacks, std::stop_token cancel,
    std::function<void(StreamOutcome)> done)
{
    done(provider_stream_chat(settings, messages, tools, std::move(callbacks), std::move(cancel)));
}

void BlockingTurnWaits::count_tokens(ProviderSettings const& settings, TokenCountState& state,
    std::vector<std::string> const& texts, std::stop_token cancel, std::function<void(bool)> done)
{
    done(provider_count_tokens(settings, state, texts, std::move(cancel)));
}

void BlockingTurnWaits::decide(std::function<bool(ConsentQuery const&)> const& decide,
    std::function<void(ConsentQuery const&, std::function<void(bool)>)> const& decide_async, ConsentQuery const& query,
    std::function<void(bool)> done)
{
    if (decide)
        return done(decide(query));
    if (decide_async)
        return decide_async(query, std::move(done));
    done(query.read_only);
}

void BlockingTurnWaits::run_tool(std::shared_ptr<AgentTool const> tool, std::shared_ptr<Json const> arguments,
    std::shared_ptr<ToolContext> context, std::function<void(std::optional<ToolResult>)> done)
{
    done(tool->execute(*arguments, *context));
}

void RuntimeTurnWaits::stream_chat(ProviderSettings const& settings, std::vector<records::ChatMessage> const& messages,
    std::vector<ToolDefinition> const& tools, StreamCallbacks callbacks, std::stop_token cancel,
    std::function<void(StreamOutcome)> done)
{
    provider_stream_chat_async(
        m_runtime, m_sequence, settings, messages, tools, std::move(callbacks), std::move(cancel), std::move(done));
}

void RuntimeTurnWaits::count_tokens(ProviderSettings const& settings, TokenCountState& state,
    std::vector<std::string> const& texts, std::stop_token cancel, std::function<void(bool)> done)
{
    provider_count_tokens_async(
        m_runtime, m_clock, m_sequence, settings, state, texts, std::move(cancel), std::move(done));
}

void RuntimeTurnWaits::decide(std::function<bool(ConsentQuery const&)> const& decide,
    std::function<void(ConsentQuery const&, std::function<void(bool)>)> const& decide_async, ConsentQuery const& query,
    std::function<void(bool)> done)
{
    if (decide_async)
        return decide_async(query, on_sequence<bool>(m_sequence, std::move(done)));
    if (decide)
        return done(decide(query));
    done(query.read_only);
}

void RuntimeTurnWaits::run_tool(std::shared_ptr<AgentTool const> tool, std::shared_ptr<Json const> arguments,
    std::shared_ptr<ToolContext> context, std::function<void(std::optional<ToolResult>)> done)
{
    context->runtime = &m_runtime;
    context->sequence = m_sequence;
    // The tool's outcome and the turn's stop race; the first settles the wait. Both reach
    // the turn as tasks of its sequence.
    auto settle = on_sequence<std::optional<ToolResult>>(m_sequence, std::move(done));
    struct StopWatch {
        std::mutex mutex;
        std::optional<std::stop_callback<std::function<void()>>> callback;
    };
    auto watch = std::make_shared<StopWatch>();
    {
        std::scoped_lock lock(watch->mutex);
        watch->callback.emplace(context->cancel, [settle] { settle(std::nullopt); });
    }
    tool->start(std::move(arguments), context, [settle, watch](ToolResult outcome) {
        {
            std::scoped_lock lock(watch->mutex);
            watch->callback.reset();
        }
        settle(std::move(outcome));
    });
}

} // namespace zephrin::agent
