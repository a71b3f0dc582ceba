#pragma once

#include "agent/tools/agent_tool.h"
#include "agent/tools/assistant_request.h"
#include "agent/tools/assistant_tool_schema.h"

#include <memory>
#include <string>
#include <string_view>

// The tool "box_assistant": hands one self-contained task of the model to the user's
// cloud assistant on the appliance, follows its answer through as many requests as the
// user's answers to its approvals need (at most 25), and returns one text. The tool holds
// only the shared settings record; any thread may call it. The call runs on the
// context's runtime and holds no thread while the appliance or the user is silent.
namespace zephrin::agent {

inline constexpr int BOX_ASSISTANT_REQUEST_LIMIT = 25;

class BoxAssistantTool final : public AgentTool {
public:
    explicit BoxAssistantTool(std::shared_ptr<BoxAssistantSettings> settings)
        : m_settings(std::move(settings))
    {
    }

    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    bool is_read_only() const override { return false; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override;
    Task<ToolOutput> run(std::shared_ptr<Json const> arguments, std::shared_ptr<ToolContext> context) const override;

    std::shared_ptr<BoxAssistantSettings> const& settings() const { return m_settings; }

private:
    std::shared_ptr<BoxAssistantSettings> m_settings;
};

// The base URL without its trailing "/" characters and then without one "/api/v1" at
// its end.
std::string box_assistant_address(std::string_view base_url);

// The prompt, followed by "\n\nContext:\n" and the context when one is given (any value
// a script counts as true).
std::string box_assistant_task_text(Json const& arguments);

} // namespace zephrin::agent
