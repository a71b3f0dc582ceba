#include "agent/turn/turn_loop.h"

#include "agent/context/compaction_texts.h"
#include "agent/context/context_fit.h"
#include "agent/context/request_history.h"
#include "agent/provider/chat_stream.h"
#include "agent/text/text.h"
#include "agent/turn/compaction_run.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

namespace zephrin::agent {

namespace {

    namespace event = records::agent_event;
    using records::ChatMessage;
    using records::MessageRole;

    constexpr uint64_t TOOL_MESSAGE_LIMIT = 30000;

    std::vector<ToolDefinition> definitions(ToolList const& tools)
    {
        std::vector<ToolDefinition> list;
        list.reserve(tools.size());
        for (auto const& tool : tools)
            list.push_back({ tool->name(), tool->description(), tool->parameters() });
        return list;
    }

    // The texts are moved out: a long reply is already held by the history, the snapshot
    // and the request view, and a count should not add two more copies of it.
    std::vector<std::string> all_texts(ContextSegments&& segments)
    {
        std::vector<std::string> texts;
        for (auto* list :
            { &segments.tools, &segments.system, &segments.summary, &segments.messages, &segments.reasoning })
            texts.insert(texts.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
        return texts;
    }

    // Fills the cache the figures read; a failed count leaves them on estimates. Takes the
    // texts rather than the messages, so a request view made only to be counted is gone
    // before the count waits.
    Task<bool> count(TurnAgent& agent, std::vector<std::string> texts, std::stop_token cancel, TurnWaits& waits)
    {
        co_return co_await provider_count_tokens(
            waits.runtime(), waits.clock(), agent.settings, agent.counts, texts, cancel);
    }

    TurnOutcome failure_of(StreamOutcome&& outcome)
    {
        switch (outcome.kind) {
        case StreamOutcome::Kind::Aborted:
            return turn_outcome::Aborted {};
        case StreamOutcome::Kind::RequestFailed:
            return turn_outcome::Failed { std::move(outcome.error), std::nullopt };
        case StreamOutcome::Kind::Interrupted: {
            // What the user saw of a reply cut short by an abort stays in the history as an
            // unfinished message (finish reason "aborted"), so the next request carries it;
            // the hub reads the cancelled token and ends the turn as aborted.
            bool const shown
                = outcome.message && (!outcome.message->content.empty() || outcome.message->reasoning.has_value());
            if (outcome.error.kind == ErrorKind::Cancelled && !shown)
                return turn_outcome::Aborted {};
            return turn_outcome::Failed { std::move(outcome.error), std::move(outcome.message) };
        }
        case StreamOutcome::Kind::Completed:
            break;
        }
        return turn_outcome::Completed {};
    }

    // The system text brought up to date, tool calls left without a result answered, and
    // the prompt appended.
    void begin_turn_history(TurnAgent& agent, std::string prompt)
    {
        if (!agent.fixed_system_text && agent.system_prompt) {
            ChatMessage system;
            system.role = MessageRole::System;
            system.content = agent.system_prompt(agent);
            bool const has_system = !agent.history.empty() && agent.history.front().role == MessageRole::System;
            if (!has_system || agent.history.front() != system) {
                // Messages never change in place: the log is built anew around the new text,
                // sharing every other message.
                MessageLog rewritten;
                rewritten.append(std::move(system));
                for (size_t i = has_system ? 1 : 0; i < agent.history.size(); ++i)
                    rewritten.append(agent.history.shared(i));
                agent.history = std::move(rewritten);
            }
        }
        agent_repair_tool_results(agent);
        ChatMessage user;
        user.role = MessageRole::User;
        user.content = std::move(prompt);
        agent.history.append(std::move(user));
        if (agent.changed)
            agent.changed();
    }

    StreamCallbacks event_callbacks(EventSender const& send)
    {
        StreamCallbacks callbacks;
        callbacks.on_reasoning_delta
            = [&send](std::string_view text) { send(event::ReasoningDelta { std::string(text) }); };
        callbacks.on_text_delta = [&send](std::string_view text) { send(event::TextDelta { std::string(text) }); };
        callbacks.on_tool_input_start = [&send](uint64_t index, std::string_view id, std::string_view tool) {
            send(event::ToolInputStart { index, std::string(id), std::string(tool) });
        };
        return callbacks;
    }

} // namespace

std::vector<ChatMessage> agent_request_messages(TurnAgent const& agent)
{
    return prepare_request_history(compacted_view(agent.history.to_vector(), agent.compaction));
}

void agent_repair_tool_results(TurnAgent& agent)
{
    std::unordered_set<std::string> answered;
    for (auto const& message : agent.history) {
        if (message.role == MessageRole::Tool && message.tool_call_id)
            answered.insert(*message.tool_call_id);
    }
    // Insertions are judged against the summary as it stood before any of them.
    bool const has_summary = agent.compaction.has_value();
    uint64_t const summarised = has_summary ? agent.compaction->message_count : 0;
    MessageLog repaired;
    bool changed = false;
    for (size_t i = 0; i < agent.history.size(); ++i) {
        repaired.append(agent.history.shared(i));
        auto const& message = agent.history[i];
        if (message.role != MessageRole::Assistant || !message.tool_calls)
            continue;
        // The results that came back follow the reply; together with those made up for
        // the calls left without one they take the calls' order, so a call denied before
        // an abort is not answered after the call the abort interrupted.
        size_t const first = i + 1;
        size_t end = first;
        while (end < agent.history.size() && agent.history[end].role == MessageRole::Tool)
            ++end;
        // Each id's results in the order they came, and how many of them are placed.
        std::unordered_map<std::string_view, std::pair<std::vector<size_t>, size_t>> results;
        for (size_t index = first; index < end; ++index) {
            if (auto const& id = agent.history[index].tool_call_id)
                results[*id].first.push_back(index);
        }
        std::vector<bool> placed(end - first, false);
        size_t next = first;
        auto place = [&](size_t index) {
            placed[index - first] = true;
            changed = changed || index != next;
            ++next;
            repaired.append(agent.history.shared(index));
        };
        size_t inserted = 0;
        for (auto const& call : *message.tool_calls) {
            auto found = results.find(call.id);
            if (found != results.end() && found->second.second < found->second.first.size()) {
                place(found->second.first[found->second.second++]);
            } else if (!answered.contains(call.id)) {
                repaired.append(interrupted_tool_result(call));
                ++inserted;
                changed = true;
            }
        }
        for (size_t index = first; index < end; ++index) {
            if (!placed[index - first])
                place(index);
        }
        // A summary that covers the reply covers its new results too.
        if (inserted && has_summary && i <= summarised)
            agent.compaction->message_count += inserted;
        i = end - 1;
    }
    // Untouched, the history keeps the blocks it shares with the published snapshot.
    if (changed)
        agent.history = std::move(repaired);
}

namespace {

    // Summarises older messages when the conversation nears the budget. False when the
    // turn was cancelled meanwhile; a failed summary turns compaction off for the turn.
    Task<bool> compact_when_due(TurnAgent& agent, ContextBudget const& budget, double window, bool& compaction_off,
        std::stop_token cancel, EventSender const& send, TurnWaits& waits)
    {
        if (compaction_off)
            co_return true;
        auto current = agent_request_messages(agent);
        double estimate = 0;
        for (auto const& message : current)
            estimate += estimate_message_tokens(message);
        auto const& ratio = agent.calibration.ratio;
        double const r = ratio && std::isfinite(*ratio) && *ratio > 0 ? std::clamp(*ratio, 0.8, 3.0) : 1.0;
        if (budget.input_budget <= 0 || estimate <= std::floor(budget.input_budget * 0.8 / r))
            co_return true;
        auto compaction = co_await agent_compact_history(
            agent, { window, budget.reply_reserve, budget.input_budget }, cancel, send, waits);
        if (compaction.kind == CompactionOutcome::Kind::Cancelled)
            co_return false;
        if (compaction.kind == CompactionOutcome::Kind::Failed)
            compaction_off = true;
        co_return true;
    }

    // Runs the reply's tool calls in order, each result into the history. False when the
    // turn was stopped before all had run.
    Task<bool> run_reply_tools(
        TurnAgent& agent, ChatMessage const& reply, std::stop_token cancel, EventSender const& send, TurnWaits& waits)
    {
        ToolCallEnvironment environment { agent.tools, agent.root, agent.cwd, cancel, send, agent.decide,
            agent.request_permission, agent.capture_undo, agent.record_undo, agent.sandbox };
        for (auto const& call : *reply.tool_calls) {
            if (cancel.stop_requested())
                co_return false;
            auto ran = co_await run_tool_call(call, environment, waits);
            if (!ran)
                co_return false;
            ChatMessage result;
            result.role = MessageRole::Tool;
            result.tool_call_id = call.id;
            result.tool_name = call.name;
            result.content = truncate_middle(*ran, TOOL_MESSAGE_LIMIT);
            agent.history.append(std::move(result));
            if (agent.changed)
                agent.changed();
        }
        co_return true;
    }

} // namespace

Task<TurnOutcome> agent_turn(
    TurnAgent& agent, std::string prompt, std::stop_token cancel, EventSender send, TurnWaits& waits)
{
    begin_turn_history(agent, std::move(prompt));

    auto const tool_definitions = definitions(agent.tools);
    ContextInputs const inputs { agent.settings, tool_definitions, agent.counts };
    auto const callbacks = event_callbacks(send);

    bool compaction_off = !agent.compaction_enabled;
    for (int iteration = 1;; ++iteration) {
        if (agent.current_settings)
            agent.settings = agent.current_settings();
        double const window = context_window_of(agent.settings);
        // In statements of their own, the request view freed before the wait: a temporary
        // of the awaiting statement would live through it.
        auto view = agent_request_messages(agent);
        auto const budget = agent_context_budget(inputs, window, view);
        auto texts = all_texts(context_usage_segments(inputs, view));
        view = {};
        co_await count(agent, std::move(texts), cancel, waits);
        if (!co_await compact_when_due(agent, budget, window, compaction_off, cancel, send, waits))
            co_return turn_outcome::Aborted {};

        auto requested = agent_request_messages(agent);
        refresh_calibration_ratio(inputs, agent.calibration, requested, budget.tool_tokens);
        auto fit = fit_context(
            std::move(requested), window, agent.settings.max_output_tokens, agent.calibration.ratio, tool_definitions);
        if (!fit.fits)
            co_return turn_outcome::Failed { Error::from(context_fit_failure_text(fit), ErrorKind::InvalidInput),
                std::nullopt };

        co_await count(agent, all_texts(context_usage_segments(inputs, fit.messages)), cancel, waits);
        send(compute_context_usage(inputs, agent.calibration, fit.messages, window, budget, std::nullopt));

        auto settings = agent.settings;
        settings.max_output_tokens = fit.reply_reserve;
        auto outcome = co_await provider_stream_chat(
            waits.runtime(), settings, fit.messages, tool_definitions, callbacks, cancel);
        if (outcome.kind != StreamOutcome::Kind::Completed)
            co_return failure_of(std::move(outcome));

        // One message for the history, the snapshot and the event alike.
        auto const reply = std::make_shared<ChatMessage const>(std::move(*outcome.message));
        agent.history.append(reply);
        if (agent.changed)
            agent.changed();
        send(event::AssistantMessage { reply });
        if (reply->usage) {
            send(compute_context_usage(inputs, agent.calibration, fit.messages, window, budget,
                static_cast<double>(reply->usage->input_tokens)));
        }
        // The request's own copy of the conversation is read no more: freed here, it is not
        // held while the tools run.
        fit.messages = {};

        if (!reply->tool_calls || reply->tool_calls->empty()) {
            auto current = agent_request_messages(agent);
            co_await count(agent, all_texts(context_usage_segments(inputs, current)), cancel, waits);
            send(compute_context_usage(inputs, agent.calibration, current, window, budget, std::nullopt));
            send(event::TurnEnd { std::nullopt, reply->finish_reason, std::nullopt });
            co_return turn_outcome::Completed {};
        }
        if (!co_await run_reply_tools(agent, *reply, cancel, send, waits))
            co_return turn_outcome::Aborted {};
        if (iteration >= TURN_MODEL_CALL_CAP) {
            send(event::ErrorMessage {
                fmt::format("Stopped after {} tool iterations in a single turn.", TURN_MODEL_CALL_CAP) });
            send(event::TurnEnd { std::nullopt, "tool_limit", true });
            co_return turn_outcome::Completed {};
        }
    }
}

} // namespace zephrin::agent
