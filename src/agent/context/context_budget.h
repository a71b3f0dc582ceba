#pragma once

#include "agent/provider/provider_settings.h"
#include "agent/provider/request_messages.h"
#include "agent/provider/token_counting.h"
#include "records/agent_event.h"
#include "records/session.h"

#include <optional>
#include <string>
#include <vector>

// How many tokens an agent may send and how full its window is: the budget split
// into reply reserve, tools, margin and messages, and the usage figure clients see,
// from exact cached counts, from estimates scaled by a learned ratio, or from plain
// estimates, in that order of preference.
namespace zephrin::agent {

// The text that begins the summary message of a compacted conversation.
inline constexpr std::string_view SUMMARY_HEAD
    = "[Conversation summary] The earlier part of this session was summarized to fit the context window. Exact "
      "file contents and command output from that part are no longer in context: read files again before editing "
      "them.";

// What the accounting reads of an agent.
struct ContextInputs {
    ProviderSettings const& settings;
    std::vector<ToolDefinition> const& tools;
    TokenCountState const& counts;
};

// What the accounting learns and keeps in the agent: model counts over estimates, and
// the model's own overhead over the tokenizer's counts.
struct Calibration {
    std::optional<double> ratio;
    double count_offset = 0;
};

// The settings' window when at least 8192 tokens, else 128000.
double context_window_of(ProviderSettings const&);

struct ContextBudget {
    double reply_reserve = 0;
    double tool_tokens = 0;
    // May be negative.
    double input_budget = 0;
};

// The reserve follows reply_reserve beside the tools and the system text of `request`
// (the messages the next request would carry), as the fitting does.
ContextBudget agent_context_budget(
    ContextInputs const&, double window, std::vector<records::ChatMessage> const& request);

struct ContextSegments {
    std::vector<std::string> system;
    std::vector<std::string> tools;
    std::vector<std::string> summary;
    std::vector<std::string> messages;
    std::vector<std::string> reasoning;
};

struct SegmentCounts {
    double system = 0;
    double tools = 0;
    double summary = 0;
    double messages = 0;
    double reasoning = 0;
};

ContextSegments context_usage_segments(ContextInputs const&, std::vector<records::ChatMessage> const&);
SegmentCounts estimate_context_segments(std::vector<records::ChatMessage> const&, double tool_tokens);
std::optional<double> cached_token_sum(ContextInputs const&, std::vector<std::string> const& texts);
std::optional<SegmentCounts> exact_context_segments(ContextInputs const&, std::vector<records::ChatMessage> const&);

std::optional<double> refresh_calibration_ratio(
    ContextInputs const&, Calibration&, std::vector<records::ChatMessage> const&, double tool_tokens);

records::ContextUsage compute_context_usage(ContextInputs const&, Calibration&,
    std::vector<records::ChatMessage> const&, double window, ContextBudget const&, std::optional<double> reported);

} // namespace zephrin::agent
