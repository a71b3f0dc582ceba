#pragma once

#include "base/json.h"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// The interface every tool the model may call implements, and what one call of it gets.
namespace zephrin::agent {

// What a tool ends with: its output text, or an error text. Most failures are output
// beginning with "[error] "; both count as a failed call.
using ToolOutcome = std::expected<std::string, std::string>;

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

    void report_folder(std::string folder)
    {
        std::lock_guard lock(cwd_report_lock);
        cwd_report = std::move(folder);
    }
};

// Tools keep no per-call state and may be called from any thread.
class AgentTool {
public:
    virtual ~AgentTool() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    // The JSON schema of the arguments object.
    virtual Json parameters() const = 0;
    // Read-only tools run without consent.
    virtual bool is_read_only() const = 0;
    // A one-line label of the call, or an error text.
    virtual std::expected<std::string, std::string> summary_arg(Json const& arguments) const = 0;
    // Blocks until the tool is done; runs on the turn's pool thread.
    virtual ToolOutcome execute(Json const& arguments, ToolContext& context) const = 0;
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
