#pragma once

#include "agent/hub/agent.h"
#include "agent/turn/turn_loop.h"
#include "agent/turn/turn_waits.h"

#include <optional>
#include <stop_token>
#include <string>

// Replacing the older part of a conversation, for the model, by a summary the model
// writes: the history itself is never shortened, only the agent's summary state moves.
namespace zephrin::agent {

struct CompactionOutcome {
    enum class Kind {
        Skipped,
        Succeeded,
        Failed,
        Cancelled,
    };
    Kind kind = Kind::Skipped;
    // Why it failed or was cancelled.
    std::optional<Error> error;
};

struct CompactionWindow {
    double window = 0;
    double reply_reserve = 0;
    double input_budget = 0;
};

// The summary calls wait where `waits` puts them.
Task<CompactionOutcome> agent_compact_history(
    TurnAgent&, CompactionWindow, std::stop_token cancel, EventSender const& send, TurnWaits&);

} // namespace zephrin::agent
