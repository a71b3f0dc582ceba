/*
 * Runs a real hub on a real runtime, with the session store, the agents and the clients replaced
 * by in-memory ones. A test sends JSON through HubTest, the dispatcher acts on it, and the hub has
 * ScriptedFactory make an agent for a session. A turn then runs the test's loop on a network
 * thread, and its events come back as lines in the sinks. Threads meet in these objects, so most
 * of their state is behind a mutex. A test sets the loop before it sends the prompt, and waits on
 * a sink for what comes later.
 */
#pragma once

// A test client of the hub: JSON in through the dispatcher, JSON out through sinks that
// record every line. The agent is scripted: each test gives the turn loop it wants.

#include "agent/hub/agent_hub.h"
#include "agent/hub/hub_permissions.h"
#include "agent/sessions/session_store.h"
#include "base/json/json_record.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

namespace zephrin::agent::test {

using namespace std::chrono_literals;

// Waits are capped so a fault fails the test instead of hanging it; they never pass
// because time went by.
inline constexpr auto WAIT_CAP = 10s;

// Starts one of the hub's steps as hub_run does, and runs `ended` once it has ended,
// however it ended.
inline void run_then(Task<void> task, std::function<void()> ended)
{
    // Both callbacks hold their own copy of `ended`, since only one of them will be called. The
    // exception is dropped, so the caller learns that the step is over but not whether it failed.
    std::move(task).start([ended] { ended(); }, [ended](std::exception_ptr) { ended(); });
}

// Keeps each message as the text a client would get. The text is made at the moment of sending, so
// later changes to the hub's objects don't alter what a test sees.
class RecordingSink final : public records::ServerMessageSink {
public:
    bool send(records::ServerMessage const& message) override
    {
        std::scoped_lock lock(m_mutex);
        m_lines.push_back(json::write_text(message));
        m_changed.notify_all();
        // A failing sink still records the line and only reports failure, so a test can see what
        // the hub tried to send to a client that is gone.
        return !m_failing;
    }

    void set_failing(bool failing)
    {
        std::scoped_lock lock(m_mutex);
        m_failing = failing;
    }

    // Gives a copy, so a test can go through the lines while the hub goes on sending.
    std::vector<std::string> lines() const
    {
        std::scoped_lock lock(m_mutex);
        return m_lines;
    }

    // Parsed with their members in the order sent.
    std::vector<OrderedJson> messages() const
    {
        std::vector<OrderedJson> result;
        for (auto const& line : lines())
            result.push_back(OrderedJson::parse(line));
        return result;
    }

    // Messages of that type, in order.
    std::vector<OrderedJson> of_type(std::string_view type) const
    {
        std::vector<OrderedJson> result;
        // messages() has parsed its own copies for this call, so moving one out takes nothing from
        // the recorded lines.
        for (auto& message : messages()) {
            if (message["type"] == type)
                result.push_back(std::move(message));
        }
        return result;
    }

    // Waits until `count` messages satisfy the predicate.
    bool wait_for(std::function<bool(OrderedJson const&)> predicate, size_t count = 1) const
    {
        // Counts all lines recorded since the last clear(), not just those that arrive after the
        // call. To wait for one more of a kind, ask for the earlier number plus one, as
        // HubTest::open does. The predicate runs with the lock held, so it must not call this
        // sink. The result is false when the cap is reached.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, WAIT_CAP, [&] {
            size_t seen = 0;
            for (auto const& line : m_lines)
                seen += predicate(OrderedJson::parse(line)) ? 1 : 0;
            return seen >= count;
        });
    }

    bool wait_for_type(std::string_view type, size_t count = 1) const
    {
        return wait_for([&](OrderedJson const& message) { return message["type"] == type; }, count);
    }

    // Also sets the counts of wait_for back to zero, so a test can wait for the next message of a
    // type without counting the earlier ones.
    void clear()
    {
        std::scoped_lock lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    // Mutable like the mutex, because waiting is const for the caller.
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_failing { false };
};

// Keeps sessions in a map by id and can be told to fail. Only saving fails then; loading goes on
// working with what was stored before.
class MemoryStore final : public SessionStore {
public:
    ErrorOr<void> save(records::PersistedSession& session, bool) override
    {
        std::scoped_lock lock(m_mutex);
        // Returns before anything is touched, so a failed save leaves the stored session, the time
        // stamp and the counter as they were.
        if (m_failing)
            return make_error("disk full");
        // The stamp is also written into the caller's session. It comes from the number of saves,
        // not from a clock: the first ends in 01.000Z, the ninth in 09.000Z and the tenth in
        // 00.000Z again, so it grows only within each run of ten.
        session.meta.updated_at = "2025-01-01T00:00:0" + std::to_string(++m_saves % 10) + ".000Z";
        m_sessions[session.meta.id] = session;
        // Without a folder set, the store leaves the disk alone.
        if (!m_folder.empty())
            std::filesystem::create_directories(m_folder / "sessions");
        return {};
    }

    ErrorOr<std::optional<records::PersistedSession>> load(std::string_view id) override
    {
        std::scoped_lock lock(m_mutex);
        auto found = m_sessions.find(std::string(id));
        // An unknown id is no error but a success with an empty value, so the hub can tell "not
        // there" from "could not read".
        if (found == m_sessions.end())
            return std::optional<records::PersistedSession> {};
        return std::optional(found->second);
    }

    std::optional<records::PersistedSession> saved(std::string const& id)
    {
        std::scoped_lock lock(m_mutex);
        auto found = m_sessions.find(id);
        if (found == m_sessions.end())
            return std::nullopt;
        return found->second;
    }

    void forget_all()
    {
        std::scoped_lock lock(m_mutex);
        m_sessions.clear();
    }

    void set_failing(bool failing)
    {
        std::scoped_lock lock(m_mutex);
        m_failing = failing;
    }

    // A folder each save re-creates, as the profile's store does.
    void set_folder(std::filesystem::path folder) { m_folder = std::move(folder); }

private:
    std::mutex m_mutex;
    std::map<std::string, records::PersistedSession> m_sessions;
    bool m_failing { false };
    int m_saves { 0 };
    std::filesystem::path m_folder;
};

// Opens when the test says so, or when the turn is cancelled unless it ignores that.
class Gate {
public:
    // The gate stays open: a wait that begins after this returns at once.
    void open()
    {
        std::scoped_lock lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    void wait(std::stop_token const& token, bool ignore_stop = false)
    {
        std::unique_lock lock(m_mutex);
        // When the cap is reached the wait ends although the gate is still closed, and the caller
        // is not told. A scripted loop therefore goes on in the end even if its test forgot to
        // open the gate.
        auto until = std::chrono::steady_clock::now() + WAIT_CAP;
        // A stop request does not wake the condition, so the token is looked at again every 5 ms.
        while (!m_open && (ignore_stop || !token.stop_requested()) && std::chrono::steady_clock::now() < until)
            m_changed.wait_for(lock, 5ms);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open { false };
};

// Holds the state the hub expects of an agent but has no model behind it. A scripted loop changes
// it from a network thread while the hub reads it from elsewhere, hence the mutex around history,
// snapshot, mode and settings.
class ScriptedAgent final : public Agent {
public:
    explicit ScriptedAgent(PermissionRequester requester)
        : requester(std::move(requester))
    {
    }

    // Gives what was last published, not the current history: an appended message shows up only
    // after publish_snapshot().
    AgentSnapshot snapshot() const override
    {
        std::scoped_lock lock(m_mutex);
        return m_snapshot;
    }
    records::PermissionMode permission_mode() const override
    {
        std::scoped_lock lock(m_mutex);
        return m_mode;
    }
    void set_permission_mode(records::PermissionMode mode) override
    {
        std::scoped_lock lock(m_mutex);
        m_mode = mode;
    }
    // Sets the mode back to Ask and gives the number of grants taken back. The count starts at 0
    // and is not raised in this class, so the answer is 0.
    uint64_t revoke_session_grants() override
    {
        std::scoped_lock lock(m_mutex);
        m_mode = records::PermissionMode::Ask;
        return std::exchange(m_grants, 0);
    }
    void set_api_key(std::string const& key) override
    {
        std::scoped_lock lock(m_mutex);
        m_settings.api_key = key;
    }
    bool running() const override { return m_running; }
    void set_running(bool running) override { m_running = running; }
    // The compaction state is ignored; only the messages replace the history.
    void load_history(std::vector<records::ChatMessage> messages, std::optional<records::CompactionState>) override
    {
        std::scoped_lock lock(m_mutex);
        m_history = std::move(messages);
    }
    void append_message(records::ChatMessage message) override
    {
        std::scoped_lock lock(m_mutex);
        m_history.push_back(std::move(message));
    }
    void publish_snapshot() override
    {
        std::scoped_lock lock(m_mutex);
        // The snapshot is rebuilt from the whole history, so publishing twice does not double the
        // messages.
        m_snapshot.messages = {};
        for (auto const& message : m_history)
            m_snapshot.messages.append(message);
    }
    // Replaces all settings at once, the API key included, and never fails.
    ErrorOr<void> set_model(ProviderSettings settings) override
    {
        std::scoped_lock lock(m_mutex);
        m_settings = std::move(settings);
        return {};
    }
    UndoOutcome undo_last_change() override { return { false, std::nullopt, "nothing to undo" }; }
    Task<records::ContextUsage> context_usage(std::stop_token, Runtime&) override
    {
        // The first number reported is simply the count of messages in the history, so a test can
        // work it out beforehand. The inner block gives the lock back before the coroutine
        // returns.
        int64_t messages = 0;
        {
            std::scoped_lock lock(m_mutex);
            messages = static_cast<int64_t>(m_history.size());
        }
        co_return records::ContextUsage { messages, 1000, 800, std::nullopt, records::CountingMethod::Estimate };
    }

    ProviderSettings settings() const
    {
        std::scoped_lock lock(m_mutex);
        return m_settings;
    }

    // Public so that a scripted loop can pass it to ask_clients, and const because it is read
    // there without a lock.
    PermissionRequester const requester;

private:
    mutable std::mutex m_mutex;
    AgentSnapshot m_snapshot;
    std::vector<records::ChatMessage> m_history;
    records::PermissionMode m_mode { records::PermissionMode::Ask };
    uint64_t m_grants { 0 };
    ProviderSettings m_settings;
    bool m_running { false };
};

inline records::ChatMessage chat(
    records::MessageRole role, std::string content, std::optional<std::string> finish_reason = std::nullopt)
{
    records::ChatMessage message;
    message.role = role;
    message.content = std::move(content);
    message.finish_reason = std::move(finish_reason);
    return message;
}

// Fills in only the tool and the description; the other members keep their defaults.
inline PermissionAsk ask(std::string tool, std::string description)
{
    PermissionAsk question;
    question.tool = std::move(tool);
    question.description = std::move(description);
    return question;
}

// The decision on one question as a future, for a scripted loop that waits on it.
inline std::future<records::PermissionDecision> ask_clients(
    PermissionRequester const& requester, PermissionAsk question)
{
    // Shared with the answer because this function returns before anyone has decided. The answer
    // may be given once only, as a second set_value throws. If it is dropped without a decision,
    // get() on the future throws too and does not wait for ever.
    auto decided = std::make_shared<std::promise<records::PermissionDecision>>();
    auto future = decided->get_future();
    requester(std::move(question),
        PermissionAnswer([decided](records::PermissionDecision decision) { decided->set_value(decision); }));
    return future;
}

using Loop = std::function<TurnOutcome(ScriptedAgent&, std::string const&, std::stop_token, EventSender const&)>;

// A scripted loop waits on the test's own promises, so it runs on the network pool, and
// its outcome, or what it threw, comes back on the session's sequence.
inline Task<TurnOutcome> scripted_turn(
    Runtime& runtime, Loop loop, Agent& agent, std::string prompt, std::stop_token token, EventSender send)
{
    // Taken before the work leaves this sequence, so that run_blocking knows where to deliver the
    // outcome.
    auto sequence = *co_await this_sequence();
    co_return co_await completion_of<TurnOutcome>([&](std::function<void(TurnOutcome)> done) {
        // The agent is held by reference and must live until the loop returns. The loop, prompt,
        // token and sender are copies of the lambda's own.
        runtime.run_blocking(
            [loop, &agent, prompt, token, send]() -> TurnOutcome {
                // Anything thrown becomes a Failed outcome, so the waiting turn gets an answer in
                // that case too. A loop that throws runtime_error("x") ends with "internal error:
                // x".
                try {
                    // The cast relies on ScriptedFactory, which makes agents of this type only.
                    return loop(static_cast<ScriptedAgent&>(agent), prompt, token, send);
                } catch (std::exception const& exception) {
                    return turn_outcome::Failed { Error::from(std::string("internal error: ") + exception.what()),
                        std::nullopt };
                } catch (...) {
                    return turn_outcome::Failed { Error::from("internal error: unknown failure"), std::nullopt };
                }
            },
            sequence, std::move(done), Pool::Network);
    });
}

// The loop of a plain turn: the prompt, one streamed reply, its own turn_end.
inline TurnOutcome plain_turn(ScriptedAgent& agent, std::string const& prompt, std::stop_token, EventSender const& send)
{
    // The prompt is published before the first event is sent, so a client that joins during the
    // reply can already find it in the snapshot.
    agent.append_message(chat(records::MessageRole::User, prompt));
    agent.publish_snapshot();
    send(records::agent_event::TextDelta { "ok" });
    auto reply = chat(records::MessageRole::Assistant, "ok");
    // The reply is in the history and the snapshot before its event goes out, so whoever looks at
    // the snapshot on that event finds it there.
    agent.append_message(reply);
    agent.publish_snapshot();
    send(records::agent_event::AssistantMessage { reply });
    send(records::agent_event::TurnEnd { std::nullopt, "stop", std::nullopt });
    return turn_outcome::Completed {};
}

// Makes the agents and keeps them by session id, so a test can reach the agent behind a session.
// All sessions share one loop, which starts out as plain_turn.
class ScriptedFactory final : public AgentFactory {
public:
    CreatedAgent create(ProviderSettings settings, std::string const& id, std::string const&,
        PermissionRequester requester, bool) override
    {
        auto agent = std::make_shared<ScriptedAgent>(std::move(requester));
        (void)agent->set_model(std::move(settings));
        {
            std::scoped_lock lock(m_mutex);
            // A second agent for the same id takes the place of the first, so agent() gives the
            // newest.
            m_agents[id] = agent;
        }
        // A scripted loop waits on the test's own promises, so it runs on the network pool,
        // and its outcome, or what it threw, comes back on the session's sequence.
        AgentStartTurn start
            = [this](Agent& agent, std::string prompt, std::stop_token token, EventSender send, Runtime& runtime) {
                  // The loop is copied when a turn starts. set_loop() therefore affects the next
                  // turn, also of sessions that exist already, but not one that is running. The
                  // lock is given back before the turn begins.
                  Loop current;
                  {
                      std::scoped_lock lock(m_mutex);
                      current = loop;
                  }
                  return scripted_turn(runtime, std::move(current), agent, std::move(prompt), token, std::move(send));
              };
        // The start function holds a plain pointer to this factory, which must outlive each turn
        // it starts.
        return { agent, start, {} };
    }

    std::shared_ptr<ScriptedAgent> agent(std::string const& id)
    {
        std::scoped_lock lock(m_mutex);
        // An id no agent was made for gives a null pointer.
        return m_agents[id];
    }

    void set_loop(Loop next)
    {
        std::scoped_lock lock(m_mutex);
        loop = std::move(next);
    }

private:
    std::mutex m_mutex;
    Loop loop = plain_turn;
    std::map<std::string, std::shared_ptr<ScriptedAgent>> m_agents;
};

// The base of the hub's tests: one runtime, store and factory per test, and a hub built on them.
class HubTest : public ::testing::Test {
protected:
    HubTest() { make_hub(); }

    // The body of a destructor runs before the members are destroyed, so the runtime is shut down
    // while the hub, the store and the factory still exist.
    ~HubTest() override { runtime.shutdown(); }

    // Called once by the constructor. A test may call it again to put a new hub in place of the
    // old one; the store and the factory stay, so the new hub finds the sessions saved before, as
    // after a restart.
    void make_hub(std::function<void(HubConfig&)> adjust = {})
    {
        HubConfig config;
        config.settings.model = "m1";
        config.settings.base_url = "http://127.0.0.1:9/v1";
        config.settings.api_key = "key";
        config.settings.context_window = 200000;
        config.cwd = folder.string();
        config.client_id = "zephrin-app/1";
        config.store = store;
        config.agent_factory = factory;
        // Runs last, so a test can override any of the values above.
        if (adjust)
            adjust(config);
        hub = hub_new(runtime, clock, std::move(config));
    }

    // Each call stands for one more client with its own record of messages.
    std::shared_ptr<RecordingSink> subscribe()
    {
        auto sink = std::make_shared<RecordingSink>();
        hub->subscribe(sink);
        return sink;
    }

    // Sends one client message as `sink` and waits until the hub has handled it.
    void send(std::shared_ptr<RecordingSink> const& sink, Json message)
    {
        // Fulfilled when the dispatch step ends, also if it ended with an exception. What the hub
        // sends later, such as the events of a turn, still has to be waited for on the sink.
        std::promise<void> handled;
        auto future = handled.get_future();
        run_then(hub_dispatch_client_message(hub, sink, records::read_client_message(message)),
            [&handled] { handled.set_value(); });
        // An ASSERT leaves only this helper, which has to return void for it. The calling test
        // goes on after the failure.
        ASSERT_EQ(future.wait_for(WAIT_CAP), std::future_status::ready);
    }

    // Opens a new session and gives its id.
    std::string open(std::shared_ptr<RecordingSink> const& sink, Json extra = Json::object())
    {
        Json message = { { "type", "open_session" } };
        // Members of `extra` are added to the message and win over the one set here.
        message.update(extra);
        // Counted before sending, because the sink may hold earlier answers. With one session open
        // already the wait is for the second answer, and its id is the last in the list.
        auto before = sink->of_type("session_opened").size();
        send(sink, message);
        EXPECT_TRUE(sink->wait_for_type("session_opened", before + 1));
        return sink->of_type("session_opened").back()["sessionId"].get<std::string>();
    }

    // Waits until every task the session's sequence had queued has run.
    void settle_session(std::string const& id)
    {
        // A session the hub no longer knows has nothing to wait for, so the call just returns.
        if (auto session = hub->find_session(id))
            test_support::settle(session->sequence);
    }

    // Declared first, so it exists before the hub is built on it and is destroyed last. A scripted
    // loop holds a network thread for as long as it waits, so a test should not need more than
    // four of them waiting at once.
    Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 2, .network_threads = 4 } };
    ManualClock clock;
    // This is the system's temporary folder itself and not a new one, so tests share it and must
    // not count on it being empty.
    std::filesystem::path folder = std::filesystem::temp_directory_path();
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<ScriptedFactory> factory = std::make_shared<ScriptedFactory>();
    // Set by make_hub in the constructor's body, when the members above, which it passes on, have
    // been initialised.
    std::shared_ptr<AgentHub> hub;
};

} // namespace zephrin::agent::test
