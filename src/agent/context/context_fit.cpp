/*
 * Makes a conversation fit the model's window, or reports how many tokens it would need. Sizes are
 * estimated from UTF-16 length, at about three units a token, and scaled by the caller's ratio.
 * The reply reserve, tools and a margin are set aside first; then long tool results are cut, and
 * after that old messages are dropped in whole groups until the rest fits. The budget accounting
 * uses the same estimates and reserve, so a change here moves its figures as well.
 */
#include "agent/context/context_fit.h"

#include "agent/text/text.h"
#include "base/json/json_text.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace zephrin::agent {

namespace {

    constexpr double RESERVE_FLOOR = 1024;
    constexpr double RESERVE_CAP = 32768;
    constexpr double RESERVE_SHARE = 0.25;
    constexpr double RESERVE_LIMIT_SHARE = 0.5;
    constexpr double SAFETY_MARGIN = 1024;
    // What a reserve cut to fit a small window leaves the conversation at least.
    constexpr double CONVERSATION_FLOOR = 1024;
    constexpr uint64_t RESULT_CUT_LIMIT = 12000;
    constexpr std::string_view TRIM_MARKER = "\n[...middle content trimmed to fit the context window...]\n";
    // Must equal the marker's length in UTF-16 units, or trimmed texts miss their limit.
    constexpr uint64_t TRIM_MARKER_UNITS = 58;
    constexpr uint64_t TRIM_KEEP_FLOOR = 256;

    using records::ChatMessage;
    using records::MessageRole;

    double estimate_all(std::vector<ChatMessage> const& list, double ratio)
    {
        double sum = 0;
        for (auto const& message : list)
            sum += estimate_message_tokens(message);
        return std::ceil(ratio * sum);
    }

} // namespace

double estimate_message_tokens(ChatMessage const& message)
{
    uint64_t units = utf16_length(message.content);
    if (message.reasoning)
        units += utf16_length(*message.reasoning);
    if (message.tool_calls) {
        for (auto const& call : *message.tool_calls)
            units += utf16_length(call.name) + utf16_length(call.arguments) + 20;
    }
    // A message of 100 units counts as 34 + 8 = 42 tokens.
    return std::ceil(static_cast<double>(units) / 3) + 8;
}

double estimate_tool_tokens(std::vector<ToolDefinition> const& tools)
{
    double sum = 0;
    for (auto const& tool : tools) {
        uint64_t units
            = utf16_length(json::to_text(tool.parameters)) + utf16_length(tool.name) + utf16_length(tool.description);
        // Small tools count as 256 at least: 90 units would give just 30 + 64 = 94.
        sum += std::max(std::ceil(static_cast<double>(units) / 3) + 64, 256.0);
    }
    return sum;
}

std::string trim_middle_for_context(std::string_view text, uint64_t limit)
{
    if (utf16_length(text) <= limit)
        return std::string(text);
    // A limit of 12000 keeps 11942 units, 6569 from the head and 5373 from the tail, which with
    // the marker make 12000 again. Limits under 314 still keep 256 units, so the result can then
    // exceed them.
    uint64_t keep = std::max(limit > TRIM_MARKER_UNITS ? limit - TRIM_MARKER_UNITS : 0, TRIM_KEEP_FLOOR);
    auto head_units = static_cast<uint64_t>(std::ceil(static_cast<double>(keep) * 0.55));
    uint64_t tail_units = keep - head_units;
    std::string result(truncate_utf16(text, head_units));
    result += TRIM_MARKER;
    if (tail_units > 0)
        result += tail_utf16(text, tail_units);
    return result;
}

double reply_reserve(std::optional<double> max_output, double window, double always_sent)
{
    double reserve = 0;
    if (max_output && std::isfinite(*max_output) && *max_output > 0)
        reserve = std::min(std::floor(*max_output), std::floor(window * RESERVE_LIMIT_SHARE));
    else
        reserve = std::clamp(std::floor(RESERVE_SHARE * window), RESERVE_FLOOR, RESERVE_CAP);
    // What is sent anyway can squeeze the reserve, but not below 1024 unless the output limit
    // itself is smaller. In a window of 8192 with 5000 always sent, the default 2048 shrinks to
    // 1144.
    double const room = std::floor(window - always_sent - SAFETY_MARGIN - CONVERSATION_FLOOR);
    return std::min(reserve, std::max(room, RESERVE_FLOOR));
}

double system_text_tokens(std::vector<ChatMessage> const& messages)
{
    if (messages.empty() || messages.front().role != MessageRole::System)
        return 0;
    return estimate_message_tokens(messages.front());
}

ContextFit fit_context(std::vector<ChatMessage> messages, double window, std::optional<double> max_output,
    std::optional<double> ratio, std::vector<ToolDefinition> const& tools)
{
    ContextFit fit;
    double tool_estimate = estimate_tool_tokens(tools);
    double reserve = reply_reserve(max_output, window, tool_estimate + system_text_tokens(messages));
    double space = window - reserve - tool_estimate - SAFETY_MARGIN;
    if (space <= 0) {
        fit.fits = false;
        fit.required = reserve + tool_estimate + SAFETY_MARGIN;
        fit.window = window;
        return fit;
    }
    // Unlike the compaction point, this never goes below 1, so a low ratio cannot shrink the
    // estimates and let too much through.
    double r = ratio && std::isfinite(*ratio) && *ratio > 0 ? std::clamp(*ratio, 1.0, 3.0) : 1.0;

    // Has to be measured before the messages are moved out below.
    bool const over = estimate_all(messages, r) > space;
    // The messages are the caller's to give away: a request view holding a reply of
    // megabytes is split here, not copied.
    std::vector<ChatMessage> prefix;
    std::vector<ChatMessage> rest;
    size_t start = 0;
    if (!messages.empty() && messages.front().role == MessageRole::System) {
        prefix.push_back(std::move(messages.front()));
        start = 1;
    }
    rest.assign(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(start)),
        std::make_move_iterator(messages.end()));
    messages = {};

    if (over) {
        for (auto& message : rest) {
            if (message.role == MessageRole::Tool && utf16_length(message.content) > RESULT_CUT_LIMIT)
                message.content = trim_middle_for_context(message.content, RESULT_CUT_LIMIT);
        }
    }

    // The prefix's estimate is fixed; the rest is re-estimated after each removal.
    double const prefix_sum = prefix.empty() ? 0 : estimate_message_tokens(prefix.front());
    auto fits_now = [&] {
        double sum = prefix_sum;
        for (auto const& message : rest)
            sum += estimate_message_tokens(message);
        return std::ceil(r * sum) <= space;
    };
    while (rest.size() >= 2 && !fits_now()) {
        auto later_user = std::find_if(
            rest.begin() + 1, rest.end(), [](ChatMessage const& message) { return message.role == MessageRole::User; });
        // Drops everything before the next user message, so an old turn leaves whole and no tool
        // result is left without its call.
        if (later_user != rest.end()) {
            rest.erase(rest.begin(), later_user);
            continue;
        }
        auto user = std::find_if(
            rest.begin(), rest.end(), [](ChatMessage const& message) { return message.role == MessageRole::User; });
        if (user == rest.end())
            break;
        std::vector<size_t> assistants;
        for (auto it = user + 1; it != rest.end() && assistants.size() < 2; ++it) {
            if (it->role == MessageRole::Assistant)
                assistants.push_back(static_cast<size_t>(it - rest.begin()));
        }
        // One turn is left, and its last assistant step must stay. Otherwise the oldest step goes
        // together with its results: user, A1, T1, A2, T2 becomes user, A2, T2, and the next round
        // stops here.
        if (assistants.size() < 2)
            break;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(assistants[0]),
            rest.begin() + static_cast<std::ptrdiff_t>(assistants[1]));
    }

    std::vector<ChatMessage> final_list = std::move(prefix);
    final_list.insert(final_list.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    double prompt = tool_estimate + estimate_all(final_list, r);
    // Nothing more can be dropped: the reply takes what is left, when a reply can use it.
    if (double left = std::floor(window - prompt - SAFETY_MARGIN); left < reserve && left >= RESERVE_FLOOR)
        reserve = left;
    // A remainder under 1024 did not lower the reserve, so that case ends here as a failure, and
    // the trimmed messages are not handed back.
    if (reserve + prompt + SAFETY_MARGIN > window) {
        fit.fits = false;
        fit.required = reserve + prompt + SAFETY_MARGIN;
        fit.window = window;
        return fit;
    }
    fit.messages = std::move(final_list);
    fit.reply_reserve = reserve;
    // The margin is included, so this plus the reserve is at most the window.
    fit.prompt_estimate = prompt + SAFETY_MARGIN;
    return fit;
}

std::string context_fit_failure_text(ContextFit const& fit)
{
    return fmt::format(
        "The active turn still requires about {} tokens after coherent trimming, but the model supports {}.",
        js_number_text(fit.required), js_number_text(fit.window));
}

} // namespace zephrin::agent
