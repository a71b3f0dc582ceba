#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/runtime.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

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
// "[error] ", which model_text() puts there for the turn.
struct ToolResult {
    ToolOutcome outcome = ToolOutcome::Succeeded;
    std::string text;

    static ToolResult success(std::string text) { return { ToolOutcome::Succeeded, std::move(text) }; }
    static ToolResult refused(std::string message) { return { ToolOutcome::Refused, std::move(message) }; }
    static ToolResult failure(std::string message) { return { ToolOutcome::Failed, std::move(message) }; }

    bool succeeded() const { return outcome == ToolOutcome::Succeeded; }
    // The text the model reads for this result.
    std::string model_text() const { return succeeded() ? text : "[error] " + text; }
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
    // Lets a running tool ask consent for a further action of its own.
    std::function<bool(std::string const& action, std::string const& description, Json const& arguments)>
        request_permission;
    // The same question with its answer coming later, once, on any thread; set when the
    // turn runs on the runtime, where a tool must not hold a thread for the answer.
    std::function<void(std::string const& action, std::string const& description, Json const& arguments,
        std::function<void(bool)> answered)>
        request_permission_async;
    // Set when the turn runs on the runtime: the tool's waits go there and its outcome
    // comes back on the turn's sequence.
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
    // Blocks until the tool is done: for the blocking forms and short file work.
    virtual ToolResult execute(Json const& arguments, ToolContext& context) const = 0;
    // Runs the call and hands its outcome to `done` once. Without a runtime in the context
    // that is execute() on the calling thread; with one, `done` runs on the context's
    // sequence and the tool holds no thread while it waits on anything but short file work,
    // which this default runs on the blocking pool. The tool object outlives the call. The
    // arguments are shared with the call's announcement rather than copied for it.
    virtual void start(std::shared_ptr<Json const> arguments, std::shared_ptr<ToolContext> context,
        std::function<void(ToolResult)> done) const
    {
        if (!context->runtime)
            return done(execute(*arguments, *context));
        auto self = shared_from_this();
        auto reply_on = *context->sequence;
        context->runtime->run_blocking(
            [self, arguments = std::move(arguments), context]() -> ToolResult {
                // The turn reads a failure of the tool's own code as a failed call.
                try {
                    return self->execute(*arguments, *context);
                } catch (std::exception const& exception) {
                    return ToolResult::refused(std::string("internal error: ") + exception.what());
                }
            },
            std::move(reply_on), std::move(done));
    }
    void start(Json arguments, std::shared_ptr<ToolContext> context, std::function<void(ToolResult)> done) const
    {
        start(std::make_shared<Json const>(std::move(arguments)), std::move(context), std::move(done));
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
