#pragma once

#include "agent/consent/consent_state.h"
#include "agent/hub/agent.h"
#include "agent/turn/turn_loop.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

// The agent of one session: the conversation, the model settings, the tools, the summary
// that stands for older messages, the token counts and the file changes that can be
// undone. It publishes a snapshot after each change so the hub can show the session
// while a turn holds the agent.
namespace zephrin::agent {

struct AgentOptions {
    ProviderSettings settings;
    // Absent: the process's current folder.
    std::optional<std::string> cwd;
    ToolList tools;
    // A fixed system text; absent: the text is built anew each turn.
    std::optional<std::string> system_prompt;
    std::optional<std::string> extra_prompt_section;
    PermissionRequester permission_requester;
    // Where the permanent grants are kept (the profile folder); absent: the harness folder.
    std::optional<std::filesystem::path> allowlist_folder;
    records::PermissionMode permission_mode = records::PermissionMode::Ask;
    // The bash tool's shell as the system text names it.
    std::string shell_description;
    // Replaces the consent decision (tests); absent: the session's consent state decides.
    std::function<bool(ConsentQuery const&)> decide;
    // Where the turn's time limits and pauses run; absent: the runtime's clock.
    Clock* clock = nullptr;
};

struct UndoEntry {
    std::string path;
    std::string written_sha256;
    std::optional<std::string> previous_content;
    bool existed = false;
};

// Threads: snapshot(), permission_mode(), set_permission_mode(), revoke_session_grants()
// and set_api_key() from any thread (each guards its own cell); everything else, run_turn()
// first, only by the holder of the session's agent lock, one caller at a time, on the
// session's sequence.
class SessionAgent final : public Agent {
public:
    explicit SessionAgent(AgentOptions);

    AgentSnapshot snapshot() const override;
    records::PermissionMode permission_mode() const override;
    void set_permission_mode(records::PermissionMode) override;
    uint64_t revoke_session_grants() override;
    void set_api_key(std::string const&) override;

    bool running() const override { return m_running; }
    void set_running(bool running) override { m_running = running; }
    void load_history(std::vector<records::ChatMessage>, std::optional<records::CompactionState>) override;
    void append_message(records::ChatMessage) override;
    void append_shared_message(MessageLog::Shared) override;
    void publish_snapshot() override;
    ErrorOr<void> set_model(ProviderSettings) override;
    UndoOutcome undo_last_change() override;
    Task<records::ContextUsage> context_usage(std::stop_token, Runtime&) override;

    // The turn as tasks of the awaiting step's sequence, its waits on the runtime: its
    // outcome, a failure of its own as a failed one. The agent outlives the turn.
    Task<TurnOutcome> run_turn(std::string prompt, std::stop_token, EventSender, Runtime&);

    ProviderSettings provider_settings() const;
    std::vector<records::ChatMessage> request_messages() const { return agent_request_messages(m_turn); }
    std::vector<UndoEntry> const& undo_stack() const { return m_undo; }
    std::string const& cwd() const { return m_turn.cwd; }
    ConsentState& consent() { return *m_consent; }

    static void record_undo_entry(std::vector<UndoEntry>&, UndoEntry);

private:
    std::string system_text() const;
    void prepare_turn(std::stop_token const&);
    ErrorOr<void> capture_undo(std::string const& tool, Json const& arguments);
    void record_undo();

    TurnAgent m_turn;
    std::optional<std::string> m_fixed_prompt;
    std::optional<std::string> m_extra_section;
    std::string m_shell_description;

    mutable std::shared_mutex m_settings_lock;
    ProviderSettings m_settings;

    std::shared_ptr<ConsentState> m_consent;
    std::function<bool(ConsentQuery const&)> m_decide_override;
    Clock* m_clock = nullptr;

    mutable std::shared_mutex m_snapshot_lock;
    std::shared_ptr<AgentSnapshot const> m_snapshot;

    std::vector<UndoEntry> m_undo;
    struct Capture {
        std::string path;
        bool existed = false;
        std::optional<std::string> previous_content;
    };
    std::optional<Capture> m_capture;
    bool m_running = false;
};

// The turn loop of agents made as SessionAgent.
AgentStartTurn session_agent_start_turn();

} // namespace zephrin::agent
