/*
 * Shrinks a long conversation by letting a model's summary stand in for its older messages. One
 * half sizes the summary, words the request for it and renders messages as labelled, shortened
 * text. The other half builds the view from a stored summary, keeping the system message in front
 * and the unsummarised tail unchanged.
 */
#include "agent/context/compaction_texts.h"

#include "agent/context/context_budget.h"
#include "agent/text/text.h"

#include <algorithm>
#include <cmath>

namespace zephrin::agent {

namespace {

    using records::ChatMessage;
    using records::MessageRole;

    constexpr uint64_t CONTENT_LIMIT = 12000;
    constexpr uint64_t ARGUMENTS_LIMIT = 1000;
    constexpr uint64_t RESULT_LIMIT = 4000;

} // namespace

CompactionSizes compaction_sizes(double input_budget, std::optional<double> ratio)
{
    // A missing or unusable ratio counts as 1. With a budget of 10000 that gives a target of 1500,
    // 900 words and a reply limit of 4500. A negative budget still leaves 200 words and a reply
    // limit of 1000.
    double r = ratio && std::isfinite(*ratio) && *ratio > 0 ? std::clamp(*ratio, 0.8, 3.0) : 1.0;
    CompactionSizes sizes;
    sizes.target = std::floor((0.15 / r) * input_budget);
    sizes.words = static_cast<uint64_t>(std::clamp(std::floor(0.6 * sizes.target), 200.0, 1500.0));
    sizes.reply_limit = std::max(3 * sizes.target, 1000.0);
    return sizes;
}

std::string compaction_prompt(uint64_t words)
{
    return "You compress the history of a coding-agent session so the agent can continue the same work with a "
           "smaller context.\n"
           "Write a faithful summary in the language the user writes in. Include:\n"
           "- the user's requests, constraints and preferences, quoting exact wording where it matters;\n"
           "- decisions taken and why;\n"
           "- files read, created or modified, with the findings that matter (paths, symbols, line numbers);\n"
           "- commands run and their outcomes, errors met and how they were resolved;\n"
           "- what is done and what remains to be done.\n"
           "When a previous summary is given, merge it with the new messages into one summary.\n"
           "Do not invent anything. Use plain text or short lists, at most about "
        + std::to_string(words) + " words. Output only the summary.";
}

std::string render_compaction_message(ChatMessage const& message)
{
    switch (message.role) {
    case MessageRole::User:
        return "USER:\n" + truncate_middle(message.content, CONTENT_LIMIT);
    case MessageRole::Assistant: {
        std::string text = "ASSISTANT:";
        auto content = truncate_middle(message.content, CONTENT_LIMIT);
        // A turn that holds just tool calls goes straight from the heading to its call lines.
        if (!content.empty())
            text += "\n" + content;
        if (message.tool_calls) {
            for (auto const& call : *message.tool_calls)
                text += "\n\u2192 " + call.name + " " + truncate_middle(call.arguments, ARGUMENTS_LIMIT);
        }
        return text;
    }
    case MessageRole::Tool:
        return "RESULT of " + message.tool_name.value_or("tool") + ":\n"
            + truncate_middle(message.content, RESULT_LIMIT);
    case MessageRole::System:
        return {};
    }
    return {};
}

std::vector<ChatMessage> compacted_view(
    std::vector<ChatMessage> messages, std::optional<records::CompactionState> const& state)
{
    if (!state || state->message_count == 0)
        return messages;
    // message_count leaves the system message out, so it is compared with positions after the
    // offset, and it is capped in case fewer messages are left than were summarised.
    size_t const offset = !messages.empty() && messages.front().role == MessageRole::System ? 1 : 0;
    size_t const count = static_cast<size_t>(std::min<uint64_t>(state->message_count, messages.size() - offset));

    ChatMessage summary;
    summary.role = MessageRole::User;
    summary.content = std::string(SUMMARY_HEAD) + "\n\n" + state->summary;
    // Finds the latest user message and quotes it only if the summary swallowed it; one in the
    // tail survives by itself. This must run before the messages are moved out below.
    for (size_t i = messages.size(); i-- > offset;) {
        if (messages[i].role != MessageRole::User)
            continue;
        if (i - offset < count)
            summary.content += "\n\nThe user's current request, verbatim:\n" + messages[i].content;
        break;
    }

    std::vector<ChatMessage> view;
    if (offset)
        view.push_back(std::move(messages.front()));
    view.push_back(std::move(summary));
    // With a system message, six others and a count of 4, the view is the system message, the
    // summary and the last two.
    view.insert(view.end(), std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(offset + count)),
        std::make_move_iterator(messages.end()));
    return view;
}

} // namespace zephrin::agent
