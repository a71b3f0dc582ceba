#pragma once

#include "agent/provider/chat_stream.h"
#include "agent/provider/token_counting.h"
#include "agent/tools/agent_tool.h"
#include "base/runtime.h"
#include "records/session.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// Where a turn waits: the model's reply, a token count, a consent answer and a tool run.
// Each wait starts here and ends by calling its completion once. The turn is written once
// over this; the blocking form completes every wait on the calling thread, the runtime
// form completes each later as a task of the turn's sequence, holding no thread meanwhile.
namespace zephrin::agent {

struct ConsentQuery;

class TurnWaits {
public:
    virtual ~TurnWaits() = default;

    virtual void stream_chat(ProviderSettings const&, std::vector<records::ChatMessage> const& messages,
        std::vector<ToolDefinition> const& tools, StreamCallbacks, std::stop_token,
        std::function<void(StreamOutcome)> done)
        = 0;
    // Fills the cache of `state`, which must stay untouched until `done`.
    virtual void count_tokens(ProviderSettings const&, TokenCountState& state, std::vector<std::string> const& texts,
        std::stop_token, std::function<void(bool)> done)
        = 0;
    // Asks `decide_async` when the turn has one (its answer may come later), else the
    // blocking `decide`, else allows only read-only calls.
    virtual void decide(std::function<bool(ConsentQuery const&)> const& decide,
        std::function<void(ConsentQuery const&, std::function<void(bool)>)> const& decide_async, ConsentQuery const&,
        std::function<void(bool)> done)
        = 0;
    // Runs the tool; `done` gets its outcome, or nothing when the turn was stopped first:
    // a stop ends the wait at once, whatever the tool is doing (it is told through the
    // context's token and its late outcome is dropped).
    virtual void run_tool(std::shared_ptr<AgentTool const>, std::shared_ptr<Json const> arguments,
        std::shared_ptr<ToolContext>, std::function<void(std::optional<ToolResult>)> done)
        = 0;
};

// Every wait on the calling thread: for the blocking forms and unit tests.
class BlockingTurnWaits final : public TurnWaits {
public:
    void stream_chat(ProviderSettings const&, std::vector<records::ChatMessage> const&,
        std::vector<ToolDefinition> const&, StreamCallbacks, std::stop_token,
        std::function<void(StreamOutcome)>) override;
    void count_tokens(ProviderSettings const&, TokenCountState&, std::vector<std::string> const&, std::stop_token,
        std::function<void(bool)>) override;
    void decide(std::function<bool(ConsentQuery const&)> const&,
        std::function<void(ConsentQuery const&, std::function<void(bool)>)> const&, ConsentQuery const&,
        std::function<void(bool)>) override;
    void run_tool(std::shared_ptr<AgentTool const>, std::shared_ptr<Json const>, std::shared_ptr<ToolContext>,
        std::function<void(std::optional<ToolResult>)>) override;
};

// Every wait on the runtime, completed on `sequence`, the turn's; its time limits and
// pauses run on `clock`.
class RuntimeTurnWaits final : public TurnWaits {
public:
    RuntimeTurnWaits(Runtime& runtime, Clock& clock, Sequence sequence)
        : m_runtime(runtime)
        , m_clock(clock)
        , m_sequence(std::move(sequence))
    {
    }

    void stream_chat(ProviderSettings const&, std::vector<records::ChatMessage> const&,
        std::vector<ToolDefinition> const&, StreamCallbacks, std::stop_token,
        std::function<void(StreamOutcome)>) override;
    void count_tokens(ProviderSettings const&, TokenCountState&, std::vector<std::string> const&, std::stop_token,
        std::function<void(bool)>) override;
    void decide(std::function<bool(ConsentQuery const&)> const&,
        std::function<void(ConsentQuery const&, std::function<void(bool)>)> const&, ConsentQuery const&,
        std::function<void(bool)>) override;
    void run_tool(std::shared_ptr<AgentTool const>, std::shared_ptr<Json const>, std::shared_ptr<ToolContext>,
        std::function<void(std::optional<ToolResult>)>) override;

private:
    Runtime& m_runtime;
    Clock& m_clock;
    Sequence m_sequence;
};

} // namespace zephrin::agent
