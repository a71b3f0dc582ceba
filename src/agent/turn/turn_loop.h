#pragma once

#include "agent/context/context_budget.h"
#include "agent/hub/agent.h"
#include "agent/provider/provider_settings.h"
#include "agent/provider/token_counting.h"
#include "agent/turn/tool_call.h"
#include "agent/turn/turn_waits.h"
#include "records/session.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// One turn of a session agent: the prompt, then model calls and tool calls until the
// model answers without tools, the turn is cancelled, something fails or 50 model
// calls were made. Everything a client sees leaves as events.
namespace zephrin::agent {

// What the loop uses of a session agent; the loop has it to itself for the turn.
struct TurnAgent {
    // The first message is the system message. Shared with the published snapshot, the
    // events and the saves: a message is never copied to be shown or kept.
    MessageLog history;
    std::optional<records::CompactionState> compaction;
    ProviderSettings settings;
    ToolList tools;
    std::string root;
    std::string cwd;
    TokenCountState counts;
    Calibration calibration;
    bool fixed_system_text = false;
    // Summarise older messages when the conversation grows past its threshold.
    bool compaction_enabled = true;
    // The system text for the agent as it is now.
    std::function<std::string(TurnAgent const&)> system_prompt;
    // The consent decision (see ToolCallEnvironment).
    DecideConsent decide;
    // The settings as they are now (another thread may change the API key during a
    // turn); read before each model call. Absent: `settings` as they stand.
    std::function<ProviderSettings()> current_settings;
    // Undo bookkeeping around file writes, and a hook after each change of the history.
    std::function<ErrorOr<void>(std::string const& tool, Json const& arguments)> capture_undo;
    std::function<void()> record_undo;
    std::function<void()> changed;
    // Lets a running tool ask consent for a further action of its own; the answer comes
    // once, later or at once, on any thread.
    std::function<void(std::string const& tool, std::string const& action, std::string const& description,
        Json const& arguments, std::function<void(bool)> answered)>
        request_permission;
    // The session's command sandbox (agent/sandbox/command_sandbox.h).
    std::shared_ptr<sandbox::CommandSandbox> sandbox;
};

inline constexpr int TURN_MODEL_CALL_CAP = 50;

// The messages the model would see now: the compacted view, older reasoning left out
// and superseded reads marked.
std::vector<records::ChatMessage> agent_request_messages(TurnAgent const&);

// Gives every tool call without a result an interrupted result right after its reply.
void agent_repair_tool_results(TurnAgent&);

// The turn, waiting where `waits` puts its waits. The agent and the waits outlive it.
Task<TurnOutcome> agent_turn(TurnAgent&, std::string prompt, std::stop_token cancel, EventSender, TurnWaits&);

} // namespace zephrin::agent
