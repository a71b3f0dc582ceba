#include "agent/hub/agent_hub.h"

#include "agent/hub/hub_permissions.h"
#include "agent/hub/hub_usage.h"
#include "agent/sessions/session_store.h"
#include "agent/text/text.h"
#include "base/async/thread_checker.h"
#include "base/log.h"

#include <deque>
#include <ranges>

namespace zephrin::agent {

using records::AgentEvent;
using records::PermissionDecision;
namespace server = records::server;
namespace event = records::agent_event;

std::optional<std::string> session_title_from(std::string_view content)
{
    std::string joined;
    size_t i = 0;
    // Words split at Unicode white space; trim() knows which characters those are, so
    // each word is found as what lies between two trimmed runs.
    while (i < content.size()) {
        auto rest = content.substr(i);
        auto trimmed = trim(rest);
        if (trimmed.empty())
            break;
        auto start = static_cast<size_t>(trimmed.data() - content.data());
        // The word ends where the first white-space run begins.
        size_t end = start;
        while (end < content.size()) {
            auto lead = static_cast<unsigned char>(content[end]);
            size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            auto piece = content.substr(end, std::min(length, content.size() - end));
            if (trim(piece).empty() && !piece.empty())
                break;
            end += piece.size();
        }
        if (!joined.empty())
            joined += ' ';
        joined.append(content.substr(start, end - start));
        i = end;
    }
    auto title = std::string(truncate_utf16(trim(joined), 80));
    if (title.empty())
        return std::nullopt;
    return title;
}

Task<void> hub_save_session(std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session, bool prune)
{
    auto guard = co_await session->save_lock.acquired();
    ASSERT_ON_SEQUENCE(session->sequence);
    // The snapshot below covers every change so far.
    session->save_waiting = false;
    if (hub->store_sealed.load())
        co_return;
    auto snapshot = session->agent->snapshot();
    auto first_user = std::ranges::find_if(
        snapshot.messages, [](auto const& message) { return message.role == records::MessageRole::User; });
    if (first_user == snapshot.messages.end())
        co_return;
    SessionToSave record;
    auto to_save = session->meta_to_save(first_user->content);
    bool titled_now = to_save.second;
    record.meta = std::move(to_save.first);
    record.messages = std::move(snapshot.messages);
    record.compaction = std::move(snapshot.compaction);
    if (!session->saved_texts)
        session->saved_texts = std::make_shared<SessionTextCache>();
    record.texts = session->saved_texts;
    auto write = [store = hub->config.store, record = std::move(record), prune]() mutable -> ErrorOr<std::string> {
        TRY(store->save_shared(record, prune));
        return record.meta.updated_at;
    };
    auto saved = co_await on_blocking_pool(hub->runtime, write);
    if (saved)
        session->saved_at(std::move(*saved));
    else
        // The file keeps its previous content; say so rather than lose the turn quietly.
        log::warn("agent", "saving session {} failed: {}", session->id, saved.error().message);
    if (titled_now)
        hub->broadcast(server::SessionState { session->summary() });
}

namespace {

    struct TaskFinished {
        // What ended the task early, without running the loop.
        std::optional<Error> error;
    };

    // The driver of one turn: lives on the session's sequence; events and the task's
    // end come in as posted items and are handled one at a time, each completely
    // (an awaited save included) before the next.
    class TurnDriver : public std::enable_shared_from_this<TurnDriver> {
    public:
        TurnDriver(std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session)
            : m_hub(std::move(hub))
            , m_session(std::move(session))
        {
        }

        void push(std::variant<AgentEvent, TaskFinished> item)
        {
            m_queue.push_back(std::move(item));
            pump();
        }

    private:
        void pump()
        {
            while (!m_waiting && !m_queue.empty()) {
                auto item = std::move(m_queue.front());
                m_queue.pop_front();
                if (auto* finished = std::get_if<TaskFinished>(&item)) {
                    m_waiting = true;
                    end_sequence(std::move(*finished));
                    return;
                }
                handle(std::move(std::get<AgentEvent>(item)));
            }
        }

        // A save after each change, but at most one waiting: a burst of tool results costs
        // one save per save the disk can take, not one full rewrite per result.
        void background_save()
        {
            if (m_session->save_waiting.exchange(true))
                return;
            hub_run(hub_save_session(m_hub, m_session, false));
        }

        void handle(AgentEvent agent_event)
        {
            auto& session = *m_session;
            std::visit(
                [&](auto const& alternative) {
                    using Kind = std::remove_cvref_t<decltype(alternative)>;
                    if constexpr (std::is_same_v<Kind, event::ReasoningDelta>) {
                        session.add_reasoning(alternative.text);
                    } else if constexpr (std::is_same_v<Kind, event::TextDelta>) {
                        session.add_text(alternative.text);
                    } else if constexpr (std::is_same_v<Kind, event::AssistantMessage>) {
                        session.clear_partial();
                        background_save();
                    } else if constexpr (std::is_same_v<Kind,
                                             event::ToolResult> || std::is_same_v<Kind, event::CompactionEnd>) {
                        background_save();
                    } else if constexpr (std::is_same_v<Kind, records::ContextUsage>) {
                        session.note_usage(alternative);
                    }
                },
                agent_event);
            if (std::holds_alternative<event::TurnEnd>(agent_event)) {
                m_waiting = true;
                hub_run(relay_after_save(shared_from_this(), std::move(agent_event)));
                return;
            }
            relay(std::move(agent_event));
        }

        void relay(AgentEvent agent_event)
        {
            if (!m_first_event_seen) {
                m_first_event_seen = true;
                background_save();
            }
            bool tool_result = std::holds_alternative<event::ToolResult>(agent_event);
            m_hub->broadcast(server::Event { m_session->id, std::move(agent_event) });
            if (tool_result)
                m_hub->broadcast(server::UndoState { m_session->id, m_session->agent->snapshot().can_undo });
        }

        void end_sequence(TaskFinished finished)
        {
            auto& hub = *m_hub;
            auto& session = *m_session;
            if (finished.error)
                hub.broadcast(server::ErrorMessage { session.id, std::nullopt, finished.error->message });
            session.end_turn();
            session_cancel_pending_permissions(hub, session, PermissionDecision::Deny);
            hub_run(announce_after_save(shared_from_this()));
        }

        // The session saved (a save that fails says so in the log, and the turn goes on
        // either way), then the turn's end relayed and the queue taken up again.
        static Task<void> relay_after_save(std::shared_ptr<TurnDriver> self, AgentEvent turn_end)
        {
            co_await saved(self);
            self->relay(std::move(turn_end));
            self->m_waiting = false;
            self->pump();
        }

        // The session saved, then its state and its usage reported.
        static Task<void> announce_after_save(std::shared_ptr<TurnDriver> self)
        {
            co_await saved(self);
            self->m_hub->broadcast(server::SessionState { self->m_session->summary() });
            usage_report_start(self->m_hub, self->m_session);
        }

        static Task<void> saved(std::shared_ptr<TurnDriver> const& self)
        {
            try {
                co_await hub_save_session(self->m_hub, self->m_session, true);
            } catch (...) {
                log::warn("agent", "saving session {} failed: {}", self->m_session->id,
                    thrown_error(std::current_exception()).message);
            }
        }

        std::shared_ptr<AgentHub> m_hub;
        std::shared_ptr<HubSession> m_session;
        std::deque<std::variant<AgentEvent, TaskFinished>> m_queue;
        bool m_waiting { false };
        bool m_first_event_seen { false };
    };

    // What the hub does with a turn's outcome once the loop has ended: the events of a
    // failed or aborted turn, then the agent marked idle.
    void finish_turn(Agent& agent, TurnOutcome& outcome, bool aborted, EventSender const& sender)
    {
        std::visit(
            [&](auto& result) {
                using Kind = std::remove_cvref_t<decltype(result)>;
                if constexpr (std::is_same_v<Kind, turn_outcome::Completed>) {
                    // The loop has sent its own turn_end.
                } else if constexpr (std::is_same_v<Kind, turn_outcome::Failed>) {
                    std::optional<std::string> finish_reason;
                    if (result.unfinished) {
                        finish_reason = result.unfinished->finish_reason;
                        // The history and the event share the unfinished reply.
                        auto unfinished = std::make_shared<records::ChatMessage const>(std::move(*result.unfinished));
                        agent.append_shared_message(unfinished);
                        agent.publish_snapshot();
                        sender(event::AssistantMessage { std::move(unfinished) });
                    }
                    if (!aborted)
                        sender(event::ErrorMessage { result.error.message });
                    sender(event::TurnEnd { aborted, finish_reason, !aborted });
                } else {
                    sender(event::TurnEnd { true, std::nullopt, false });
                }
            },
            outcome);
        agent.set_running(false);
        agent.publish_snapshot();
    }

    // The turn, top to bottom on the session's sequence: the agent lock, held until the
    // loop has ended, then the loop, whose events reach the driver as tasks of that
    // sequence, holding no thread while it waits.
    Task<void> run_turn(
        std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session, std::string prompt, std::stop_token token)
    {
        auto guard = co_await session->agent_lock.acquired();
        ASSERT_ON_SEQUENCE(session->sequence);
        auto driver = std::make_shared<TurnDriver>(hub, session);
        std::weak_ptr<TurnDriver> weak_driver = driver;
        EventSender sender = [weak_driver, sequence = session->sequence](AgentEvent agent_event) {
            sequence.post([weak_driver, agent_event = std::move(agent_event)]() mutable {
                if (auto driver = weak_driver.lock())
                    driver->push(std::move(agent_event));
            });
        };
        auto& agent = *session->agent;
        if (agent.running()) {
            driver->push(
                TaskFinished { Error::from("A turn is already running on this session.", ErrorKind::InvalidInput) });
            co_return;
        }
        agent.set_running(true);
        auto outcome = co_await session->start_turn(agent, std::move(prompt), token, sender, hub->runtime);
        finish_turn(agent, outcome, token.stop_requested(), sender);
        sender = {};
        guard.reset();
        // After the events the loop sent: they were posted to this sequence first.
        session->sequence.post([driver] { driver->push(TaskFinished {}); });
    }

}

void hub_start_turn(
    std::shared_ptr<AgentHub> const& hub, std::shared_ptr<HubSession> const& session, std::string prompt)
{
    auto token = session->begin_turn();
    session->cancel_usage_report();
    hub->broadcast(server::SessionState { session->summary() });

    session->sequence.post([hub, session, token, prompt = std::move(prompt)]() mutable {
        hub_run(run_turn(hub, session, std::move(prompt), token));
    });
}

} // namespace zephrin::agent
