/*
 * Moves the older part of a conversation into a summary written by the model, leaving the newest
 * messages as they are. It picks a split position, renders the messages before it as text and
 * packs them into chunks that fit one request. The chunks are summarised in order, with the
 * summary so far sent along with the next chunk, so the last reply covers them all. The agent's
 * state changes only after the last call has succeeded; a failure or a stop on the way leaves the
 * earlier summary in force.
 */
#include "agent/turn/compaction_run.h"

#include "agent/context/compaction_texts.h"
#include "agent/context/context_fit.h"
#include "agent/context/request_history.h"
#include "agent/provider/chat_stream.h"
#include "agent/text/text.h"
#include "base/text/uuid.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace zephrin::agent {

namespace {

    namespace event = records::agent_event;
    using records::ChatMessage;
    using records::MessageRole;

    constexpr std::string_view TOO_SMALL = "The context window is too small to summarize the conversation.";
    constexpr std::string_view NOTHING = "There was nothing to summarize.";
    constexpr std::string_view EMPTY_SUMMARY = "The model returned an empty summary.";

    // The summary the model wrote, or why there is none (of kind Cancelled when the
    // call was stopped).
    using SummaryCall = ErrorOr<std::string>;

    // An interrupted reply is an error even if some text had arrived, so a partial summary never
    // replaces messages. The cap also holds for a model that ignores the word limit in its prompt.
    SummaryCall summary_of(StreamOutcome outcome, uint64_t cap)
    {
        switch (outcome.kind) {
        case StreamOutcome::Kind::Aborted:
            return make_error("aborted", ErrorKind::Cancelled);
        case StreamOutcome::Kind::RequestFailed:
        case StreamOutcome::Kind::Interrupted:
            return make_error(std::move(outcome.error));
        case StreamOutcome::Kind::Completed:
            break;
        }
        auto text = trim(outcome.message->content);
        if (text.empty())
            return make_error(std::string(EMPTY_SUMMARY));
        return truncate_middle(text, cap);
    }

    // A coroutine that takes its inputs by reference: they must live until it ends, which holds
    // because the caller awaits it at once with its own locals. No tools are offered, so the model
    // is left to answer in text.
    Task<SummaryCall> summarize(TurnWaits& waits, ProviderSettings const& settings, std::stop_token cancel,
        std::optional<std::string> const& previous, std::vector<std::string> const& chunk, std::string const& system,
        uint64_t cap)
    {
        std::string user;
        if (previous && !previous->empty())
            user = "Previous summary:\n" + *previous + "\n\n";
        user += "Messages to summarize:\n\n";
        for (size_t i = 0; i < chunk.size(); ++i)
            user += (i == 0 ? "" : "\n\n") + chunk[i];

        std::vector<ChatMessage> messages(2);
        messages[0].role = MessageRole::System;
        messages[0].content = system;
        messages[1].role = MessageRole::User;
        messages[1].content = std::move(user);
        std::vector<ToolDefinition> const no_tools;
        StreamCallbacks const no_callbacks;
        auto outcome
            = co_await provider_stream_chat(waits.runtime(), settings, messages, no_tools, no_callbacks, cancel);
        co_return summary_of(std::move(outcome), cap);
    }

    // A missing, infinite, NaN, zero or negative ratio gives 1.0, which means no correction. With
    // bounds 0.8 and 3.0, a ratio of 0.5 gives 0.8 and 5 gives 3.0.
    double clamped_ratio(std::optional<double> ratio, double low, double high)
    {
        return ratio && std::isfinite(*ratio) && *ratio > 0 ? std::clamp(*ratio, low, high) : 1.0;
    }

    bool speaks(ChatMessage const& message)
    {
        return message.role == MessageRole::User || message.role == MessageRole::Assistant;
    }

} // namespace

Task<CompactionOutcome> agent_compact_history(
    TurnAgent& agent, CompactionWindow window, std::stop_token cancel, EventSender const& send, TurnWaits& waits)
{
    // The budgets are compared with estimated tokens, so they are divided by the calibration
    // ratio. For an input budget of 10000 and r = 1: keep 3500, summary 1500, minimum 2000, cap
    // 4500 and 900 words. With r = 2 these halve to 1750, 750, 1000, 2250 and 450.
    double const r = clamped_ratio(agent.calibration.ratio, 0.8, 3.0);
    double const B = window.input_budget;
    double const keep = std::floor(0.35 * B / r);
    double const summary_budget = std::floor(0.15 * B / r);
    double const minimum = 0.2 * B / r;
    auto const cap = static_cast<uint64_t>(std::max(3 * summary_budget, 1000.0));
    auto const words = static_cast<uint64_t>(std::clamp(std::floor(0.6 * summary_budget), 200.0, 1500.0));

    // Positions count after the system message, as the summary state does everywhere
    // else: messageCount n stands for the first n messages after it, and the view goes
    // on with the message at position n. Counting the system message here too would
    // drop one message from the model's view without summarising it.
    auto working = mark_superseded_reads(agent.history.to_vector());
    if (!working.empty() && working.front().role == MessageRole::System)
        working.erase(working.begin());
    // Messages before this position are already covered by the earlier summary, which goes into
    // the new one as its starting text.
    size_t const start = agent.compaction ? static_cast<size_t>(agent.compaction->message_count) : 0;
    if (working.empty() || start >= working.size())
        co_return {};

    // The split: the oldest speaking message of the newest run that fits the keep budget.
    std::optional<size_t> split;
    double kept = 0;
    // The loop stops above `start`, so at least one message is left to summarise. A tool message
    // adds to the kept size but cannot be the split, since the view would then open with a result
    // whose call was summarised away.
    for (size_t i = working.size() - 1; i > start; --i) {
        kept += estimate_message_tokens(working[i]);
        if (kept > keep)
            break;
        if (speaks(working[i]))
            split = i;
    }
    // Not even the newest speaking message fits the keep budget: split there anyway, so that an
    // oversized tail does not prevent compaction.
    if (!split) {
        for (size_t i = working.size() - 1; i > start; --i) {
            if (speaks(working[i])) {
                split = i;
                break;
            }
        }
    }
    if (!split || *split <= start)
        co_return {};
    double amount = 0;
    for (size_t i = start; i < *split; ++i)
        amount += estimate_message_tokens(working[i]);
    // Too little would be gained for a model call. The start event is sent only after this check,
    // so a skipped compaction sends no events.
    if (amount < minimum)
        co_return {};

    auto const id = "compaction-" + random_uuid_v4();
    send(event::CompactionStart { id });
    // Closes the start event on every failure. A stop request makes it a cancellation even when
    // the error itself is of another kind.
    auto fail = [&](Error error) {
        bool cancelled = error.kind == ErrorKind::Cancelled || cancel.stop_requested();
        send(event::CompactionEnd {
            id, false, 0, std::nullopt, error.message, cancelled ? std::optional(true) : std::nullopt });
        return CompactionOutcome { cancelled ? CompactionOutcome::Kind::Cancelled : CompactionOutcome::Kind::Failed,
            std::move(error) };
    };

    auto settings = agent.settings;
    settings.max_output_tokens = window.reply_reserve;
    std::optional<std::string> summary;
    if (agent.compaction)
        summary = truncate_middle(agent.compaction->summary, cap);

    std::vector<std::string> entries;
    for (size_t i = start; i < *split; ++i)
        entries.push_back(render_compaction_message(working[i]));
    auto const system = compaction_prompt(words);

    // From here sizes are UTF-16 units, taken as three to a token. A window of 32000, a reserve of
    // 4000 and a prompt of 900 units (300 tokens) leave 3 * 26676 = 80028 units, or 53352 at a
    // ratio of 1.5. The ratio's lower bound is 1.0 here, so a low one cannot enlarge the request.
    double const system_tokens = std::ceil(static_cast<double>(utf16_length(system)) / 3);
    double const r2 = clamped_ratio(agent.calibration.ratio, 1.0, 3.0);
    double const budget = std::floor(3 * (window.window - window.reply_reserve - 1024 - system_tokens) / r2);
    // A summary of full length must leave at least 4000 units for messages.
    if (static_cast<double>(cap) + 4000 > budget)
        co_return fail(Error::from(std::string(TOO_SMALL)));

    bool called = false;
    std::vector<std::string> chunk;
    uint64_t chunk_size = 0;
    // Computed anew at each use, because every flush replaces the summary and so changes the room
    // beside it.
    auto limit = [&] {
        double room = budget - static_cast<double>(summary ? utf16_length(*summary) : 0) - 64;
        return static_cast<uint64_t>(std::max(room, 0.0));
    };
    // Summarises the chunk into the summary so far; a failure is the outcome.
    auto flush = [&](SummaryCall result) -> std::optional<CompactionOutcome> {
        called = true;
        if (!result)
            return fail(std::move(result.error()));
        summary = std::move(*result);
        chunk.clear();
        chunk_size = 0;
        return std::nullopt;
    };
    for (auto& entry : entries) {
        if (entry.empty())
            continue;
        uint64_t length = utf16_length(entry);
        // A full chunk is flushed before the entry is cut, so the cut below uses the room left
        // beside the new summary. The added 2 is the blank line that joins entries.
        if (!chunk.empty() && chunk_size + length > limit()) {
            if (auto failed = flush(co_await summarize(waits, settings, cancel, summary, chunk, system, cap)))
                co_return *failed;
        }
        auto cut = truncate_middle(entry, limit());
        chunk_size += utf16_length(cut) + 2;
        chunk.push_back(std::move(cut));
    }
    if (!chunk.empty()) {
        if (auto failed = flush(co_await summarize(waits, settings, cancel, summary, chunk, system, cap)))
            co_return *failed;
    }
    // When all entries rendered empty but an earlier summary exists, no call is made and that
    // summary is carried on to the new split.
    if (!called && !summary)
        co_return fail(Error::from(std::string(NOTHING)));

    // From start 10 and split 42, the state stores 42 and the end event reports 32 messages.
    // `changed` runs before that event, so a listener that reacts to it finds the new state
    // already published.
    agent.compaction = records::CompactionState { *summary, *split };
    if (agent.changed)
        agent.changed();
    send(event::CompactionEnd { id, true, *split - start, *summary, std::nullopt, std::nullopt });
    co_return CompactionOutcome { CompactionOutcome::Kind::Succeeded, {} };
}

} // namespace zephrin::agent
