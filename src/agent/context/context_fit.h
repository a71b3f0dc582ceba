#pragma once

#include "agent/provider/request_messages.h"
#include "records/session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Fitting a request into the model's window by cheap, deterministic means, and the
// token estimates that fitting, the budget and the compaction trigger share. Estimates
// count UTF-16 units, about three to a token; no tokenizer is involved.
namespace zephrin::agent {

// ceil(units / 3) + 8 for the content, the reasoning and each tool call (+20).
double estimate_message_tokens(records::ChatMessage const&);

// max(ceil(units / 3) + 64, 256) per tool, over its compact schema, name and description.
double estimate_tool_tokens(std::vector<ToolDefinition> const&);

// Keeps max(limit - 58, 256) units, 55% from the head, around a marker that says the
// middle was trimmed to fit.
std::string trim_middle_for_context(std::string_view text, uint64_t limit);

// The tokens kept for the reply in a window of `window` tokens, beside `always_sent`
// tokens that every request of the turn carries whatever is trimmed (the tools and the
// system text). A reply limit that is given (finite, above 0) is kept, rounded down,
// while it takes at most half the window; a larger one is cut to half the window, so the
// conversation always keeps the other half (a model list that gives only a small window,
// 16384 or 32768, would otherwise leave no room even for "hi" beside the default limit
// of 32768). Without a limit the reserve is a quarter of the window, at least 1024 and at
// most 32768.
// Either way the reserve then takes at most what the window leaves after `always_sent`,
// the 1024-token margin and 1024 tokens for the conversation itself, but never less than
// 1024 tokens (a reply shorter than that is no use), nor more than the rule above gave: in
// an 8192-token window a system text and tools of about 3300 tokens leave a reserve of
// about 2800, where half the window would have left no room even for "hi".
double reply_reserve(std::optional<double> max_output, double window, double always_sent);

// The tokens the system text adds to every request: the estimate of the first message
// when it is the system one, else 0.
double system_text_tokens(std::vector<records::ChatMessage> const&);

struct ContextFit {
    // On success.
    std::vector<records::ChatMessage> messages;
    double reply_reserve = 0;
    double prompt_estimate = 0;
    // On failure.
    bool fits = true;
    double required = 0;
    double window = 0;
};

// Cuts long tool results, drops older exchanges and, within the running turn, its
// oldest tool exchanges, until the messages fit; when even what is left of the running
// turn does not fit beside the reserve, the reserve gives way down to 1024 tokens. Works
// on its own copy, which a caller that no longer needs the messages hands over by moving
// them in.
ContextFit fit_context(std::vector<records::ChatMessage> messages, double window, std::optional<double> max_output,
    std::optional<double> ratio, std::vector<ToolDefinition> const& tools);

// "The active turn still requires about {required} tokens after coherent trimming, but
// the model supports {window}."
std::string context_fit_failure_text(ContextFit const&);

} // namespace zephrin::agent
