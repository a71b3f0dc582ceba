#include "agent/context/context_fit.h"
#include "agent/text/text.h"

#include "support/chat_messages.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent;
using records::ChatMessage;
using records::MessageRole;
using test_support::chat_message;

namespace {

std::vector<MessageRole> roles(std::vector<ChatMessage> const& list)
{
    std::vector<MessageRole> out;
    for (auto const& m : list)
        out.push_back(m.role);
    return out;
}

} // namespace

TEST(ContextTrim, cuts_keep_the_counts_the_model_is_told)
{
    EXPECT_EQ(truncate_middle("0123456789", 9), "0123\n... [1 characters truncated] ...\n6789");
    auto trimmed = trim_middle_for_context(std::string(20000, 'x'), 12000);
    EXPECT_EQ(utf16_length(trimmed), 12000u) << "6569 + 58 + 5373";
    EXPECT_EQ(trimmed.find('\n'), 6569u);
    auto floor = trim_middle_for_context(std::string(1000, 'y'), 100);
    EXPECT_EQ(utf16_length(floor), 141u + 58u + 115u) << "at least 256 units are kept";
}

TEST(ContextEstimate, counts_units_per_message_and_per_tool)
{
    EXPECT_EQ(estimate_message_tokens(chat_message(MessageRole::User)), 8);
    auto call = chat_message(MessageRole::Assistant);
    call.tool_calls = std::vector<records::ToolCall> { { "id", "", "" } };
    EXPECT_EQ(estimate_message_tokens(call), 15);
    EXPECT_EQ(estimate_tool_tokens({}), 0);
    EXPECT_EQ(estimate_tool_tokens({ { "t", "d", Json::object() } }), 256) << "a small tool still costs 256";
}

TEST(ContextFit, reserves_and_failures_follow_the_window)
{
    struct Case {
        double window;
        double reserve;
        std::optional<double> max_output = std::nullopt;
    };
    for (auto c : { Case { 8192, 2048 }, Case { 200000, 32768 }, Case { 8000, 2000 }, Case { 200000, 32768, 32768 },
             Case { 65536, 32768, 32768 }, Case { 16384, 4000, 4000.7 },
             // A limit above half the window (the model list of a small server) is cut to half.
             Case { 32768, 16384, 32768 }, Case { 16384, 8192, 32768 }, Case { 40960, 20480, 32768 } }) {
        auto fit = fit_context({ chat_message(MessageRole::User, "hi") }, c.window, c.max_output, std::nullopt, {});
        ASSERT_TRUE(fit.fits) << c.window;
        EXPECT_EQ(fit.reply_reserve, c.reserve) << c.window;
        EXPECT_EQ(reply_reserve(c.max_output, c.window, 0), c.reserve);
    }
    auto tiny = fit_context({}, 2000, std::nullopt, std::nullopt, {});
    EXPECT_FALSE(tiny.fits);
    EXPECT_EQ(context_fit_failure_text(tiny),
        "The active turn still requires about 2048 tokens after coherent trimming, but the model supports 2000.");
}

TEST(ContextFit, the_reserve_leaves_room_for_what_every_request_sends_down_to_a_usable_floor)
{
    struct Case {
        double window;
        std::optional<double> max_output;
        // The tools and the system text.
        double always_sent;
        double reserve;
    };
    Case const cases[] = {
        // An 8K window from the model list beside the program's own system text and tools:
        // 8192 - 3268 - 1024 margin - 1024 for the conversation.
        { 8192, 32768, 3268, 2876 },
        { 8192, 4096, 3268, 2876 },
        // The cut only ever lowers the rule's reserve.
        { 8192, std::nullopt, 3268, 2048 },
        { 16384, 32768, 3268, 8192 },
        { 200000, std::nullopt, 3268, 32768 },
        // At the edge: exactly room for the rule's reserve, then one token less.
        { 8192, 4096, 2048, 4096 },
        { 8192, 4096, 2049, 4095 },
        // Never below what a reply can use, unless the limit itself asks for less.
        { 8192, 4096, 5000, 1144 },
        { 8192, 4096, 6000, 1024 },
        { 8192, std::nullopt, 9000, 1024 },
        { 8192, 500, 6000, 500 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " " << c.max_output.value_or(-1) << " " << c.always_sent);
        EXPECT_EQ(reply_reserve(c.max_output, c.window, c.always_sent), c.reserve);
    }

    // The fitting counts the system text and the tools the same way.
    std::vector<ChatMessage> request { chat_message(MessageRole::System, std::string(6000, 's')),
        chat_message(MessageRole::User, "hi") };
    std::vector<ToolDefinition> tools(4, ToolDefinition { "t", "d", Json::object() });
    auto fit = fit_context(request, 8192, 32768, std::nullopt, tools);
    ASSERT_TRUE(fit.fits) << context_fit_failure_text(fit);
    // 2008 for the system text and 1024 for the tools.
    EXPECT_EQ(fit.reply_reserve, 8192 - 2008 - 1024 - 1024 - 1024);
    EXPECT_EQ(fit.reply_reserve, reply_reserve(32768, 8192, system_text_tokens(request) + estimate_tool_tokens(tools)));
}

TEST(ContextFit, a_running_turn_that_needs_more_room_takes_it_from_the_reserve_down_to_the_floor)
{
    auto turn = [](size_t reply_units) {
        return std::vector { chat_message(MessageRole::System, "sys"), chat_message(MessageRole::User, "go"),
            chat_message(MessageRole::Assistant, std::string(reply_units, 'a')), chat_message(MessageRole::Tool, "r") };
    };
    // A reply of 12000 units is 4008 tokens, the turn 4035: beside the 1024 margin the
    // next reply gets the 3133 left, where the rule gave 4096.
    auto fit = fit_context(turn(12000), 8192, 4096, std::nullopt, {});
    ASSERT_TRUE(fit.fits) << context_fit_failure_text(fit);
    EXPECT_EQ(fit.reply_reserve, 3133);
    EXPECT_EQ(fit.reply_reserve + fit.prompt_estimate, 8192);
    EXPECT_EQ(fit.messages.size(), 4u);

    // 7035 tokens would leave 133, less than a reply can use: the turn cannot be sent.
    auto full = fit_context(turn(21000), 8192, 4096, std::nullopt, {});
    EXPECT_FALSE(full.fits);
    EXPECT_EQ(full.required, 4096 + 7035 + 1024);
}

TEST(ContextFit, drops_older_exchanges_then_the_running_turns_oldest_tool_rounds)
{
    std::string big(15000, 'z'); // 5008 tokens; the window leaves 4976 for messages
    std::vector<ChatMessage> history { chat_message(MessageRole::System, "sys"), chat_message(MessageRole::User, big),
        chat_message(MessageRole::Assistant, big), chat_message(MessageRole::User, "now") };
    auto fit = fit_context(history, 8000, 2000, std::nullopt, {});
    ASSERT_TRUE(fit.fits);
    EXPECT_EQ(roles(fit.messages), (std::vector { MessageRole::System, MessageRole::User }));
    EXPECT_EQ(fit.messages.back().content, "now");

    std::vector<ChatMessage> turn { chat_message(MessageRole::User, "go"), chat_message(MessageRole::Assistant, big),
        chat_message(MessageRole::Tool, big), chat_message(MessageRole::Tool, "t"),
        chat_message(MessageRole::Assistant, big), chat_message(MessageRole::Tool, "t2"),
        chat_message(MessageRole::Assistant, "last") };
    auto running = fit_context(turn, 8000, 2000, std::nullopt, {});
    ASSERT_TRUE(running.fits);
    EXPECT_EQ(roles(running.messages), (std::vector { MessageRole::User, MessageRole::Assistant }));
    EXPECT_EQ(running.messages.back().content, "last");

    auto unchanged = fit_context(turn, 200000, std::nullopt, 0.8, {});
    EXPECT_EQ(unchanged.messages, turn) << "a history that fits is returned as given";
}
