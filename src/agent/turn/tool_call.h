#pragma once

#include "agent/hub/agent.h"
#include "agent/tools/agent_tool.h"
#include "agent/turn/turn_waits.h"
#include "records/session.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

// One tool call of a model reply turned into a result: arguments parsed and checked, the
// tool found, the call announced, commands that are never allowed stopped, consent
// asked, the tool run, secrets removed from its output and the result announced.
// Nothing a call does ends the turn: every failure becomes a result text.
namespace zephrin::agent {

struct ShellJudgement;

// What the consent decision is asked about one call.
struct ConsentQuery {
    std::string tool;
    std::string description;
    std::string cwd;
    Json const& arguments;
    bool read_only;
    // A command's judgement (shell_judgement.h), made once before the question.
    std::shared_ptr<ShellJudgement const> shell_judgement {};
};

struct ToolCallEnvironment {
    ToolList const& tools;
    std::string root;
    // The agent's current folder; moved when a tool reports a folder inside the root.
    std::string& cwd;
    std::stop_token cancel;
    EventSender const& send;
    // The consent decision; true lets the call run. It may ask the user and wait for the
    // answer. Absent: only read-only calls run.
    DecideConsent decide;
    // Lets a running tool ask consent for a further action of its own; the answer comes
    // once, later or at once, on any thread.
    std::function<void(std::string const& tool, std::string const& action, std::string const& description,
        Json const& arguments, std::function<void(bool)> answered)>
        request_permission;
    // Around write_file and edit_file: what to keep for undo before the call (an error
    // stops the call), and the record after a call that succeeded.
    std::function<ErrorOr<void>(std::string const& tool, Json const& arguments)> capture_undo;
    std::function<void()> record_undo;
    // The session's command sandbox, handed to every tool call.
    std::shared_ptr<sandbox::CommandSandbox> sandbox;
};

// The text that goes into the history as the call's tool message; nothing when the turn
// was stopped while the tool ran.
Task<std::optional<std::string>> run_tool_call(records::ToolCall const&, ToolCallEnvironment&, TurnWaits&);

inline constexpr std::string_view DENIED_TEXT = "The user denied permission for this tool call.";

} // namespace zephrin::agent
