#pragma once

#include "agent/provider/chat_stream.h"
#include "agent/provider/token_counting.h"
#include "agent/tools/agent_tool.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "records/session.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

// Where a turn waits: the model's reply, a token count, a consent answer and a tool run.
// Each is `co_await`ed in the turn's tasks; it runs on the runtime, holding no thread
// meanwhile, and ends as a task of the turn's sequence.
namespace zephrin::agent {

struct ConsentQuery;

// The consent decision: `answered` gets true to let the call run, once, later or at
// once, on any thread.
using DecideConsent = std::function<void(ConsentQuery const&, std::function<void(bool)> answered)>;

// Every wait on the runtime, completed on `sequence`, the turn's; its time limits and
// pauses run on `clock`. What an awaited wait reads by reference stays the awaiting
// step's until the wait has ended.
class TurnWaits {
public:
    TurnWaits(Runtime& runtime, Clock& clock, Sequence sequence)
        : m_runtime(runtime)
        , m_clock(clock)
        , m_sequence(std::move(sequence))
    {
    }

    auto stream_chat(ProviderSettings const& settings, std::vector<records::ChatMessage> const& messages,
        std::vector<ToolDefinition> const& tools, StreamCallbacks const& callbacks, std::stop_token cancel)
    {
        return completion_of<StreamOutcome>([this, &settings, &messages, &tools, &callbacks, cancel](
                                                std::function<void(StreamOutcome)> done) {
            provider_stream_chat(m_runtime, m_sequence, settings, messages, tools, callbacks, cancel, std::move(done));
        });
    }

    // Fills the cache of `state`, which stays untouched by others until the wait ends.
    auto count_tokens(ProviderSettings const& settings, TokenCountState& state, std::vector<std::string> const& texts,
        std::stop_token cancel)
    {
        return completion_of<bool>([this, &settings, &state, &texts, cancel](std::function<void(bool)> done) {
            provider_count_tokens(m_runtime, m_clock, m_sequence, settings, state, texts, cancel, std::move(done));
        });
    }

    // Asks `decide` when the turn has one, else allows only read-only calls.
    auto decide(DecideConsent const& decide, ConsentQuery const& query)
    {
        return completion_of<bool>(
            [&decide, &query](std::function<void(bool)> done) { ask_consent(decide, query, std::move(done)); });
    }

    // Runs the tool: its outcome, or nothing when the turn was stopped first. A stop ends
    // the wait at once, whatever the tool is doing (it is told through the context's
    // token and its late outcome is dropped).
    auto run_tool(std::shared_ptr<AgentTool const> tool, std::shared_ptr<Json const> arguments,
        std::shared_ptr<ToolContext> context)
    {
        return completion_of<std::optional<ToolOutput>>(
            [this, tool = std::move(tool), arguments = std::move(arguments), context = std::move(context)](
                std::function<void(std::optional<ToolOutput>)> done) mutable {
                start_tool(std::move(tool), std::move(arguments), std::move(context), std::move(done));
            });
    }

    // Where short file work goes (on_blocking_pool): the checks that look at the workspace.
    Runtime& runtime() const { return m_runtime; }

private:
    static void ask_consent(DecideConsent const&, ConsentQuery const&, std::function<void(bool)> done);
    void start_tool(std::shared_ptr<AgentTool const>, std::shared_ptr<Json const> arguments,
        std::shared_ptr<ToolContext>, std::function<void(std::optional<ToolOutput>)> done);

    Runtime& m_runtime;
    Clock& m_clock;
    Sequence m_sequence;
};

} // namespace zephrin::agent
