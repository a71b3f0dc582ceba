#pragma once

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/json/json.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::agent::sandbox {
class CommandSandbox;
}

// The interface every tool the model may call implements, and what one call of it gets.
namespace zephrin::agent {

// How a tool call ended. The turn decides on this alone, never on the text.
enum class ToolOutcome : unsigned char {
    Succeeded,
    // The call could not be carried out (a path outside the workspace, a cancelled read):
    // the page shows the bare message.
    Refused,
    // The tool ran and its output tells of the failure: the page shows the text as the
    // model reads it.
    Failed,
};

// What a tool ends with. A failure's text is its message alone: the model reads it after
// FAILURE_LEAD, which model_text() puts there for the turn and no tool writes itself.
struct ToolOutput {
    static constexpr std::string_view FAILURE_LEAD = "[error] ";

    ToolOutcome outcome = ToolOutcome::Succeeded;
    std::string text;

    static ToolOutput success(std::string text) { return { ToolOutcome::Succeeded, std::move(text) }; }
    static ToolOutput refused(std::string message) { return { ToolOutcome::Refused, std::move(message) }; }
    static ToolOutput failure(std::string message) { return { ToolOutcome::Failed, std::move(message) }; }

    bool succeeded() const { return outcome == ToolOutcome::Succeeded; }
    // The text the model reads for this result.
    std::string model_text() const { return succeeded() ? text : std::string(FAILURE_LEAD) + text; }
};

struct ToolContext {
    // The workspace root and the folder the call starts in.
    std::string root;
    std::string cwd;
    // The turn's token; a tool stops its work when it fires.
    std::stop_token cancel;
    // A folder the tool ended in (the shell tool's "cd"); adopted when inside the root.
    std::mutex cwd_report_lock;
    std::optional<std::string> cwd_report;
    // Lets a running tool ask consent for a further action of its own; the answer comes
    // once, later or at once, on any thread. Absent: nobody can be asked.
    std::function<void(std::string const& action, std::string const& description, Json const& arguments,
        std::function<void(bool)> answered)>
        request_permission;
    // The session's command sandbox, which the shell tool runs its children in; absent,
    // a call makes one of its own.
    std::shared_ptr<sandbox::CommandSandbox> sandbox;
    // Where the tool's waits go, and the turn's sequence, which its run awaits from.
    Runtime* runtime = nullptr;
    std::optional<Sequence> sequence;

    void report_folder(std::string folder)
    {
        std::lock_guard lock(cwd_report_lock);
        cwd_report = std::move(folder);
    }
};

// Tools keep no per-call state and may be called from any thread.
class AgentTool : public std::enable_shared_from_this<AgentTool> {
public:
    virtual ~AgentTool() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    // The JSON schema of the arguments object.
    virtual Json parameters() const = 0;
    // Read-only tools run without consent.
    virtual bool is_read_only() const = 0;
    // A one-line label of the call, or why the arguments cannot make one.
    virtual ErrorOr<std::string> summary_arg(Json const& arguments) const = 0;
    // Whether a call runs commands of the model's choosing (the never-allowed commands
    // are stopped before it runs), and whether it changes one file the call names (kept
    // for undo).
    virtual bool runs_commands() const { return false; }
    virtual bool writes_file() const { return false; }
    // Runs the call on the context's runtime: its outcome, on the awaiting step's sequence,
    // with no thread held while it waits on anything but short file work. The tool object
    // outlives the call. The arguments are shared with the call's announcement rather
    // than copied for it.
    virtual Task<ToolOutput> run(std::shared_ptr<Json const> arguments, std::shared_ptr<ToolContext> context) const = 0;
};

// A tool whose call is short file work, which runs on the blocking pool.
class FileTool : public AgentTool {
public:
    // The call's work; it reads and writes files and waits on nothing else.
    virtual ToolOutput execute(Json const& arguments, ToolContext& context) const = 0;

    Task<ToolOutput> run(std::shared_ptr<Json const> arguments, std::shared_ptr<ToolContext> context) const final
    {
        auto self = std::static_pointer_cast<FileTool const>(shared_from_this());
        auto work = [self, arguments = std::move(arguments), context]() -> ToolOutput {
            // The turn reads a failure of the tool's own code as a failed call.
            try {
                return self->execute(*arguments, *context);
            } catch (std::exception const& exception) {
                return ToolOutput::refused(std::string("internal error: ") + exception.what());
            }
        };
        co_return co_await on_blocking_pool(*context->runtime, work);
    }
};

using ToolList = std::vector<std::shared_ptr<AgentTool const>>;

class BoxAssistantSettings;

struct ToolSet {
    ToolList tools;
    // The configured SSH servers, for the system text; only with ssh_run and servers.
    std::optional<std::string> ssh_summary;
    // The cloud assistant's settings, shared with its tool, so the hub can hand it a new
    // token; only with the box_assistant tool.
    std::shared_ptr<BoxAssistantSettings> box_assistant;
};

} // namespace zephrin::agent
