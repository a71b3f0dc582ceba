/*
 * Works out how much of the model's window a conversation takes and at what fill it should be
 * compacted. The window is split into reply reserve, tools, margin and input budget; the messages
 * are then sorted into segments and counted from cached token counts or by estimate. Each usage
 * computation may also update the caller's Calibration, whose ratio and offset later calls read,
 * so the order of calls affects the figures. A single uncached text is enough to drop from exact
 * counts to estimates.
 */
#include "agent/context/context_budget.h"

#include "agent/context/context_fit.h"
#include "agent/text/text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zephrin::agent {

namespace {

    constexpr double DEFAULT_WINDOW = 128000;
    constexpr double SMALLEST_WINDOW = 8192;
    constexpr double MARGIN = 1024;

    using records::ChatMessage;
    using records::MessageRole;

    // Position 1 is where compacted_view puts the summary when a system message leads. The same
    // text anywhere else counts as an ordinary message.
    bool is_summary_message(std::vector<ChatMessage> const& messages, size_t index)
    {
        if (index != 1 || messages.size() < 2)
            return false;
        auto const& message = messages[1];
        return message.role == MessageRole::User && message.content.size() >= SUMMARY_HEAD.size()
            && message.content.starts_with(SUMMARY_HEAD);
    }

    // Counts are whole: the fraction dropped, NaN as 0, the largest int64 at most.
    int64_t whole(double value)
    {
        if (std::isnan(value))
            return 0;
        // The largest int64 becomes 2^63 as a double, one more than int64 can hold, so the
        // comparison must include equality: casting that value would be undefined behaviour.
        if (value >= static_cast<double>(std::numeric_limits<int64_t>::max()))
            return std::numeric_limits<int64_t>::max();
        if (value <= static_cast<double>(std::numeric_limits<int64_t>::min()))
            return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(value);
    }

    // A NaN value reads as a full window.
    double min_window(double window, double value) { return std::isnan(value) ? window : std::min(window, value); }

    double round_half_up(double value) { return std::floor(value + 0.5); }

    // The compaction point in estimate units.
    double compaction_point(std::optional<double> ratio, double input_budget)
    {
        double q = 0.8;
        // The ratio is tokens per estimated token, so dividing by it keeps the point at 80% of the
        // budget in real tokens. With a ratio of 2 and a budget of 100000 the point is 40000
        // estimated tokens, which stand for 80000 real ones.
        if (ratio && std::isfinite(*ratio) && *ratio > 0)
            q = 0.8 / std::clamp(*ratio, 0.8, 3.0);
        return std::floor(q * std::max(input_budget, 0.0));
    }

    struct SplitExact {
        double tools = 0;
        double messages = 0;
    };

    // Where the exact total differs from the sum of the parts, the difference is taken
    // from the messages first and then from the tools.
    SplitExact split_rest(SegmentCounts const& exact, double total)
    {
        // With system 100, tools 300 and messages 500, a total of 1100 gives tools 300 and
        // messages 700, while a total of 700 gives tools 100 and messages 500.
        double rest = std::max(total - exact.system - exact.summary - exact.reasoning, 0.0);
        double tools = std::min(exact.tools, std::max(rest - exact.messages, 0.0));
        return { tools, rest - tools };
    }

    void update_ratio(
        Calibration& calibration, SegmentCounts const& exact, double messages, SegmentCounts const& estimate)
    {
        // Tools are left out of both sums, so the ratio describes conversation text alone. An
        // estimate or count of zero leaves the old ratio in place.
        double est = estimate.system + estimate.summary + estimate.messages + estimate.reasoning;
        if (!(est > 0))
            return;
        double num = exact.system + exact.summary + messages + exact.reasoning;
        if (num > 0 && std::isfinite(num / est))
            calibration.ratio = num / est;
    }

} // namespace

double context_window_of(ProviderSettings const& settings)
{
    auto const& window = settings.context_window;
    if (window && std::isfinite(*window) && *window >= SMALLEST_WINDOW)
        return std::floor(*window);
    return DEFAULT_WINDOW;
}

ContextBudget agent_context_budget(ContextInputs const& inputs, double window, std::vector<ChatMessage> const& request)
{
    ContextBudget budget;
    budget.tool_tokens = estimate_tool_tokens(inputs.tools);
    budget.reply_reserve
        = reply_reserve(inputs.settings.max_output_tokens, window, budget.tool_tokens + system_text_tokens(request));
    // Not clamped, so large tools can push it below zero; readers clamp it themselves. A window of
    // 128000 with no output limit, 2000 tool tokens and a short system text reserves 32000 and
    // leaves 92976.
    budget.input_budget = window - budget.reply_reserve - budget.tool_tokens - MARGIN;
    return budget;
}

ContextSegments context_usage_segments(ContextInputs const& inputs, std::vector<ChatMessage> const& messages)
{
    ContextSegments segments;
    for (auto const& tool : inputs.tools)
        segments.tools.push_back(provider_tool_definition_text(tool));
    for (size_t i = 0; i < messages.size(); ++i) {
        auto const& message = messages[i];
        // A system message further down is counted with the ordinary messages.
        if (i == 0 && message.role == MessageRole::System) {
            segments.system.push_back(message.content);
            continue;
        }
        if (is_summary_message(messages, i)) {
            segments.summary.push_back(message.content);
            continue;
        }
        if (!message.content.empty())
            segments.messages.push_back(message.content);
        if (message.tool_calls) {
            for (auto const& call : *message.tool_calls)
                segments.messages.push_back(call.name + " " + call.arguments);
        }
        if (message.reasoning && !message.reasoning->empty())
            segments.reasoning.push_back(*message.reasoning);
    }
    return segments;
}

SegmentCounts estimate_context_segments(std::vector<ChatMessage> const& messages, double tool_tokens)
{
    SegmentCounts counts;
    double all = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        auto const& message = messages[i];
        double estimate = estimate_message_tokens(message);
        all += estimate;
        if (i == 0 && message.role == MessageRole::System)
            counts.system = estimate;
        if (is_summary_message(messages, i))
            counts.summary = estimate;
        if (message.reasoning && !message.reasoning->empty())
            counts.reasoning += std::ceil(static_cast<double>(utf16_length(*message.reasoning)) / 3);
    }
    // Taken as the remainder, so the fixed overhead per message and the tool calls land here and
    // the segments add up to the whole estimate.
    counts.messages = all - counts.system - counts.summary - counts.reasoning;
    counts.tools = tool_tokens;
    return counts;
}

std::optional<double> cached_token_sum(ContextInputs const& inputs, std::vector<std::string> const& texts)
{
    double sum = 0;
    for (auto const& text : texts) {
        // Empty texts cost nothing and need no cache entry, so a list without text sums to 0 even
        // when the cache is empty.
        if (text.empty())
            continue;
        if (inputs.counts.cache.empty())
            return std::nullopt;
        auto found = inputs.counts.cache.find(token_count_cache_key(inputs.settings.model, text));
        // One missing count voids the sum; a partial one would pass for a smaller conversation.
        if (found == inputs.counts.cache.end())
            return std::nullopt;
        sum += static_cast<double>(found->second);
    }
    return sum;
}

std::optional<SegmentCounts> exact_context_segments(
    ContextInputs const& inputs, std::vector<ChatMessage> const& messages)
{
    if (!inputs.settings.exact_token_counts)
        return std::nullopt;
    auto segments = context_usage_segments(inputs, messages);
    SegmentCounts counts;
    // Pairs each text list with the field its sum goes to; the counts are returned only when all
    // five lists are fully cached.
    for (auto [list, out] : { std::pair { &segments.system, &counts.system }, { &segments.tools, &counts.tools },
             { &segments.summary, &counts.summary }, { &segments.messages, &counts.messages },
             { &segments.reasoning, &counts.reasoning } }) {
        auto sum = cached_token_sum(inputs, *list);
        if (!sum)
            return std::nullopt;
        *out = *sum;
    }
    return counts;
}

std::optional<double> refresh_calibration_ratio(
    ContextInputs const& inputs, Calibration& calibration, std::vector<ChatMessage> const& messages, double tool_tokens)
{
    auto exact = exact_context_segments(inputs, messages);
    if (!exact)
        return calibration.ratio;
    // No reported count is at hand here, so the overhead learned earlier is added to the cached
    // counts.
    double total
        = exact->system + exact->tools + exact->summary + exact->messages + exact->reasoning + calibration.count_offset;
    auto split = split_rest(*exact, total);
    update_ratio(calibration, *exact, split.messages, estimate_context_segments(messages, tool_tokens));
    return calibration.ratio;
}

records::ContextUsage compute_context_usage(ContextInputs const& inputs, Calibration& calibration,
    std::vector<ChatMessage> const& messages, double window, ContextBudget const& budget,
    std::optional<double> reported)
{
    double const W = window;
    double const R = budget.reply_reserve;
    double const T = budget.tool_tokens;
    double const B = budget.input_budget;
    auto const E = estimate_context_segments(messages, T);
    auto const X = exact_context_segments(inputs, messages);

    records::ContextUsage usage;
    usage.context_window = whole(W);
    records::ContextBreakdown breakdown;

    if (X) {
        double total = X->system + X->tools + X->summary + X->messages + X->reasoning;
        double base = total - X->tools;
        double calibrated;
        if (inputs.counts.tokenizer_name == "engine" && reported) {
            double n = *reported;
            // A reported count may or may not include the tools, so the nearer reading is taken.
            // With 800 tokens of conversation and 200 of tools, a report of 820 is nearer to 800
            // and becomes 1020; a report of 1020 stays. Both give an offset of 20.
            calibrated = std::fabs(n - total) <= std::fabs(n - base) ? n : n + X->tools;
            calibration.count_offset = calibrated - base - X->tools;
        } else {
            calibrated = calibration.count_offset + total;
        }
        auto split = split_rest(*X, calibrated);
        // Must come before the compaction point, which would otherwise rest on the previous ratio.
        update_ratio(calibration, *X, split.messages, E);
        double K = compaction_point(calibration.ratio, B);
        auto const& ratio = calibration.ratio;
        // Turns the point from estimated back into real tokens, the unit of the used figure.
        double point = ratio && std::isfinite(*ratio) && *ratio > 0 ? round_half_up(K * *ratio) : round_half_up(K);
        usage.used_tokens
            = whole(min_window(W, X->system + split.tools + X->summary + split.messages + X->reasoning + R));
        // Tools and reserve are part of used_tokens too, so the two figures can be compared
        // directly.
        usage.compact_at_tokens = whole(min_window(W, split.tools + R + point));
        breakdown = { whole(X->system), whole(split.tools), whole(X->summary), whole(split.messages),
            whole(X->reasoning), whole(R), 0 };
        usage.counting = records::CountingMethod::Tokenizer;
    } else {
        double const all_estimates = E.system + E.tools + E.summary + E.messages + E.reasoning;
        if (reported) {
            double n = *reported;
            // A report of 0 teaches nothing and would make the ratio 0, so the earlier one stays.
            if (n != 0 && all_estimates > 0 && std::isfinite(n / all_estimates))
                calibration.ratio = n / all_estimates;
        }
        if (calibration.ratio) {
            double r = *calibration.ratio;
            double K = compaction_point(calibration.ratio, B);
            double s = round_half_up(r * E.system);
            double t = round_half_up(r * E.tools);
            double u = round_half_up(r * E.summary);
            double g = round_half_up(r * E.reasoning);
            double all = round_half_up(r * all_estimates);
            // Messages take what the rounded parts leave of the rounded total, so rounding does
            // not make the breakdown drift from the sum. The clamp covers parts that round up past
            // the total.
            double m = std::max(all - s - t - u - g, 0.0);
            usage.used_tokens = whole(min_window(W, s + t + u + m + g + R));
            usage.compact_at_tokens = whole(min_window(W, round_half_up(K * r) + t + R));
            breakdown = { whole(s), whole(t), whole(u), whole(m), whole(g), whole(R), 0 };
            usage.counting = records::CountingMethod::Model;
        } else {
            // Gets the margin back from the budget, so it is right only if the budget was made for
            // this same window. In this branch the margin is shown as its own part and counted as
            // used.
            double M = W - R - T - B;
            usage.used_tokens = whole(min_window(W, all_estimates + R + M));
            usage.compact_at_tokens = whole(R + M + T + std::floor(0.8 * std::max(B, 0.0)));
            breakdown = { whole(E.system), whole(E.tools), whole(E.summary), whole(E.messages), whole(E.reasoning),
                whole(R), whole(M) };
            usage.counting = records::CountingMethod::Estimate;
        }
    }
    usage.breakdown = breakdown;
    return usage;
}

} // namespace zephrin::agent
