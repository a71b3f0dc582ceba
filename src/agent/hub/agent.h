#pragma once

#include "agent/provider/provider_settings.h"
#include "agent/sessions/message_log.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/json/json.h"
#include "records/agent_event.h"
#include "records/server_message.h"
#include "records/session.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// What the hub needs of a session's agent and of the turn loop that drives it. The
// agent itself is built elsewhere; the hub only holds it, locks it for a turn and reads
// the cells it publishes.
namespace zephrin::agent {

// The view an agent publishes after each change; readable while a turn holds the agent.
// Copying it copies no message.
struct AgentSnapshot {
    MessageLog messages;
    std::optional<records::CompactionState> compaction;
    bool can_undo { false };
};

// A consent question of the turn loop.
struct PermissionAsk {
    std::string tool;
    std::string description;
    records::PermissionImpact impact;
    std::optional<std::string> session_scope;
    std::optional<std::string> persistent_scope;
    // Passed along by the loop; the hub does not use it.
    Json extra = Json::object();
};

// The answer to one consent question, shaped like the shell's Responder: the first
// decision sent settles the question and any later one is ignored; dropped unanswered
// it sends Deny, so whoever asked never waits on a question nobody can answer any more.
// The decision reaches the callback on the thread that sends it.
class PermissionAnswer {
public:
    using Callback = std::function<void(records::PermissionDecision)>;

    PermissionAnswer() = default;
    explicit PermissionAnswer(Callback callback)
        : m_callback(std::move(callback))
    {
    }
    PermissionAnswer(PermissionAnswer&& other) noexcept
        : m_callback(std::exchange(other.m_callback, nullptr))
    {
    }
    PermissionAnswer& operator=(PermissionAnswer&& other) noexcept
    {
        if (this != &other) {
            abandon();
            m_callback = std::exchange(other.m_callback, nullptr);
        }
        return *this;
    }
    PermissionAnswer(PermissionAnswer const&) = delete;
    PermissionAnswer& operator=(PermissionAnswer const&) = delete;
    ~PermissionAnswer() { abandon(); }

    void send(records::PermissionDecision decision) &&
    {
        if (auto callback = std::exchange(m_callback, nullptr))
            callback(decision);
    }

    bool pending() const { return m_callback != nullptr; }

private:
    void abandon()
    {
        if (m_callback)
            std::move(*this).send(records::PermissionDecision::Deny);
    }

    Callback m_callback;
};

// Asks the clients; the answer is sent exactly once (see PermissionAnswer). A question
// that can no longer be put or answered (hub or session gone, entry dropped) is denied.
using PermissionRequester = std::function<void(PermissionAsk, PermissionAnswer)>;

// Hands one event of a running turn to the hub. Never blocks; after the hub has stopped
// listening the event is dropped.
using EventSender = std::function<void(records::AgentEvent)>;

namespace turn_outcome {
    struct Completed { };
    struct Aborted { };
    struct Failed {
        // What the user is told, with its kind.
        Error error;
        // An unfinished assistant reply the hub keeps in the history.
        std::optional<records::ChatMessage> unfinished;
    };
    // Any other kind the loop reports; the hub treats it as aborted and drops the text.
    struct Other {
        std::string text;
    };
}
using TurnOutcome
    = std::variant<turn_outcome::Completed, turn_outcome::Aborted, turn_outcome::Failed, turn_outcome::Other>;

struct UndoOutcome {
    bool ok { false };
    std::optional<std::string> path;
    std::string message;
};

// The session agent. The cells (snapshot, permission mode, grants, API key) are safe
// from any thread; everything else is called only by the holder of the session's agent
// lock, one caller at a time.
class Agent {
public:
    virtual ~Agent() = default;

    virtual AgentSnapshot snapshot() const = 0;
    virtual records::PermissionMode permission_mode() const = 0;
    virtual void set_permission_mode(records::PermissionMode) = 0;
    // Removes the session's grants and sets the mode back to ask; the number removed.
    virtual uint64_t revoke_session_grants() = 0;
    virtual void set_api_key(std::string const&) = 0;

    // Under the agent lock.
    virtual bool running() const = 0;
    virtual void set_running(bool) = 0;
    virtual void load_history(std::vector<records::ChatMessage>, std::optional<records::CompactionState>) = 0;
    virtual void append_message(records::ChatMessage) = 0;
    // The same for a message that others (an event) hold too.
    virtual void append_shared_message(MessageLog::Shared message) { append_message(*message); }
    virtual void publish_snapshot() = 0;
    // Refuses while the agent runs a turn.
    virtual ErrorOr<void> set_model(ProviderSettings) = 0;
    virtual UndoOutcome undo_last_change() = 0;
    // Counts the conversation for the next request (exact counts fetched where the
    // endpoint allows, abandoned when the token stops): the usage figure, on the
    // awaiting step's sequence, with no thread held while the endpoint answers. Under
    // the agent lock until it has ended.
    virtual Task<records::ContextUsage> context_usage(std::stop_token, Runtime&) = 0;
};

// One run of the turn loop on the agent: appends the prompt, talks to the model, sends
// events (its own turn_end on completion). It holds no thread while it waits: the turn
// runs as tasks of the awaiting step's sequence (the session's), its waits on the
// runtime, and gives the outcome there. It must not throw; a failure of its own is a
// failed outcome.
using AgentStartTurn
    = std::function<Task<TurnOutcome>(Agent&, std::string prompt, std::stop_token, EventSender, Runtime&)>;

struct CreatedAgent {
    std::shared_ptr<Agent> agent;
    // The turn loop for this agent.
    AgentStartTurn start_turn;
    // Receives API key changes for the box_assistant tool, when the tool set has it.
    std::function<void(std::string const&)> box_assistant_set_token;
};

// Builds the agent of each session the hub opens. Never fails. Called on the hub's
// strand; it must not block on the network.
class AgentFactory {
public:
    virtual ~AgentFactory() = default;
    virtual CreatedAgent create(ProviderSettings settings, std::string const& session_id, std::string const& cwd,
        PermissionRequester requester, bool flag)
        = 0;
};

} // namespace zephrin::agent
