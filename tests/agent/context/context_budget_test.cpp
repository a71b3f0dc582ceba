/*
 * Checks how the context window is divided between the reply reserve, a safety margin of 1024 and
 * the input, and how the used tokens are then counted. Each test computes a budget first and hands
 * it to the usage calculation together with the same messages and window. Usage comes from plain
 * estimates, from estimates scaled by a reported count, or from cached exact counts, and in these
 * tests only the plain estimates add the margin.
 */
#include "agent/context/context_budget.h"
#include "agent/context/context_fit.h"

#include "support/chat_messages.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent;
using records::ChatMessage;
using records::MessageRole;
using test_support::chat_message;

namespace {

// Holds the state the calculations work on. Call inputs() again after changing a setting, as the
// tests do, rather than keeping an earlier result.
struct Agent {
    ProviderSettings settings;
    std::vector<ToolDefinition> tools;
    TokenCountState counts;
    Calibration calibration;
    ContextInputs inputs() const { return { settings, tools, counts }; }
};

} // namespace

TEST(ContextBudget, the_window_and_reserve_follow_the_settings)
{
    Agent agent;
    struct Case {
        std::optional<double> window;
        double expected_window;
        double reserve;
    };
    // A setting of 4096 gives the same 128000 as no setting, and fractions are dropped. The
    // reserve is a quarter of the window, 8192 / 4 = 2048, capped at 32768 where 200000 / 4 would
    // give 50000.
    for (auto c : { Case { std::nullopt, 128000, 32000 }, Case { 4096, 128000, 32000 }, Case { 8192.7, 8192, 2048 },
             Case { 200000, 200000, 32768 } }) {
        agent.settings.context_window = c.window;
        double window = context_window_of(agent.settings);
        EXPECT_EQ(window, c.expected_window);
        auto budget = agent_context_budget(agent.inputs(), window, {});
        EXPECT_EQ(budget.reply_reserve, c.reserve);
        EXPECT_EQ(budget.tool_tokens, 0);
        EXPECT_EQ(budget.input_budget, window - c.reserve - 1024);
    }
    // The settings still hold the 200000 window from the loop, but the budget follows the window
    // passed in: 8192 / 4 = 2048.
    agent.settings.max_output_tokens = -1;
    EXPECT_EQ(agent_context_budget(agent.inputs(), 8192, {}).reply_reserve, 2048)
        << "a limit of 0 or below uses the share";
}

TEST(ContextUsage, plain_estimates_count_the_margin_and_may_pass_the_window_at_the_compaction_point)
{
    Agent agent;
    std::vector<ChatMessage> messages { chat_message(MessageRole::System, "system"),
        chat_message(MessageRole::User, "hello") };
    auto budget = agent_context_budget(agent.inputs(), 8192, messages);
    auto usage = compute_context_usage(agent.inputs(), agent.calibration, messages, 8192, budget, std::nullopt);
    EXPECT_EQ(usage.counting, records::CountingMethod::Estimate);
    EXPECT_EQ(usage.breakdown->margin, 1024);
    // A message costs 8 tokens plus one for every three units, rounded up: "system" gives 8 + 2,
    // and so does "hello" with its five units.
    EXPECT_EQ(usage.breakdown->system, 10);
    EXPECT_EQ(usage.breakdown->messages, 10);
    EXPECT_EQ(usage.used_tokens, 10 + 10 + 2048 + 1024);
    // Compaction starts at 80 percent of the input budget, counted on top of reserve and margin:
    // 0.8 * 5120 = 4096, so 3072 + 4096 = 7168.
    EXPECT_EQ(usage.compact_at_tokens, 2048 + 1024 + static_cast<int64_t>(0.8 * (8192 - 2048 - 1024)));
}

TEST(ContextUsage, a_reported_count_calibrates_the_estimates)
{
    Agent agent;
    std::vector<ChatMessage> messages { chat_message(MessageRole::User, std::string(300, 'a')) }; // 108 estimated
    auto budget = agent_context_budget(agent.inputs(), 128000, messages);
    auto usage = compute_context_usage(agent.inputs(), agent.calibration, messages, 128000, budget, 216.0);
    EXPECT_EQ(usage.counting, records::CountingMethod::Model);
    // The call updates the calibration it is given: 216 reported / 108 estimated = 2.0. The next
    // call relies on this stored ratio.
    EXPECT_EQ(agent.calibration.ratio, 2.0);
    EXPECT_EQ(usage.breakdown->messages, 216);
    auto again = compute_context_usage(agent.inputs(), agent.calibration, messages, 128000, budget, 0.0);
    EXPECT_EQ(agent.calibration.ratio, 2.0) << "a reported 0 leaves the ratio";
    EXPECT_EQ(again.used_tokens, 216 + 32000);
}

TEST(ContextUsage, exact_counts_come_from_the_cache_only_when_every_text_is_there)
{
    Agent agent;
    agent.settings.exact_token_counts = true;
    agent.settings.model = "m";
    // The summary has the User role like the question after it; its opening SUMMARY_HEAD is what
    // gets it counted under summary instead of messages.
    auto summary = chat_message(MessageRole::User, std::string(SUMMARY_HEAD) + "\n\nearlier work");
    std::vector<ChatMessage> messages { chat_message(MessageRole::System, "sys"), summary,
        chat_message(MessageRole::User, "q") };
    auto budget = agent_context_budget(agent.inputs(), 128000, messages);
    EXPECT_FALSE(exact_context_segments(agent.inputs(), messages)) << "nothing cached yet";

    // The key joins model and text, so an entry counts only for the model "m" set above and the
    // exact content of the message.
    agent.counts.cache[token_count_cache_key("m", "sys")] = 3;
    agent.counts.cache[token_count_cache_key("m", summary.content)] = 40;
    agent.counts.cache[token_count_cache_key("m", "q")] = 1;
    auto usage = compute_context_usage(agent.inputs(), agent.calibration, messages, 128000, budget, std::nullopt);
    EXPECT_EQ(usage.counting, records::CountingMethod::Tokenizer);
    EXPECT_EQ(usage.breakdown->system, 3);
    EXPECT_EQ(usage.breakdown->summary, 40);
    EXPECT_EQ(usage.breakdown->messages, 1);
    // 3 + 40 + 1 = 44 plus the reserve; no margin is added to exact counts.
    EXPECT_EQ(usage.used_tokens, 44 + 32000);

    // The cache stays filled here, so the setting alone must turn exact counting off.
    agent.settings.exact_token_counts = false;
    EXPECT_NE(compute_context_usage(agent.inputs(), agent.calibration, messages, 128000, budget, std::nullopt).counting,
        records::CountingMethod::Tokenizer);
}
