#pragma once

#include "agent/provider/sse_lines.h"
#include "agent/tools/agent_tool.h"
#include "agent/tools/ui_message_reducer.h"
#include "base/async/task.h"
#include "base/json/json.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// One exchange of the cloud-assistant tool with the assistant on the appliance: POST the
// cloud conversation so far to "{box}/api/ai/chat", fold the streamed UI-message chunks
// into the assistant's message, and then either render the tool's result text or, when
// the assistant asked for approval of some of its own actions, ask the user for each and
// tell the caller to send the conversation again with the answers.
namespace zephrin::agent {

// The appliance address, its token and the extra headers of one agent. Shared between
// the tool and the hub, which replaces the token when a client sends new credentials;
// the lock is held only while the record is copied or changed, never across a wait.
class BoxAssistantSettings {
public:
    struct Values {
        std::string base_url;
        std::string token;
        // Sent with every request, in name order.
        std::map<std::string, std::string> extra_headers;
    };

    explicit BoxAssistantSettings(Values values)
        : m_values(std::move(values))
    {
    }

    Values copy() const
    {
        std::shared_lock lock(m_lock);
        return m_values;
    }

    void set_token(std::string token)
    {
        std::unique_lock lock(m_lock);
        m_values.token = std::move(token);
    }

private:
    mutable std::shared_mutex m_lock;
    Values m_values;
};

// A new token reaches the requests of later tool calls; a running call keeps its copy.
void box_assistant_set_token(BoxAssistantSettings&, std::string const& token);

inline constexpr std::chrono::milliseconds BOX_ASSISTANT_IDLE_LIMIT = std::chrono::seconds(300);
// One event of the stream larger than this ends it: a line that never ends must not
// hold the program's memory.
inline constexpr size_t BOX_ASSISTANT_EVENT_LIMIT = 16 * 1024 * 1024;

// The state of one tool call, shared by its requests and changed by one at a time.
struct BoxAssistantCall {
    // The appliance address without a trailing "/api/v1": URL base and "boxAddress".
    std::string box_address;
    // The cloud chat; the same for every request of the call.
    std::string chat_id;
    std::string token;
    std::map<std::string, std::string> extra_headers;
    // Sent as "messages"; its first entry is the user's task.
    std::vector<Json> conversation;
    // The assistant message the next request resumes, set once approvals are answered.
    std::optional<Json> continuation;
    // Cloud tool calls that reported a final output, over all requests of the call.
    std::set<std::string, std::less<>> completed_tool_call_ids;
    // The longest silence before the response head and between body pieces.
    std::chrono::milliseconds idle_limit = BOX_ASSISTANT_IDLE_LIMIT;
};

struct BoxAssistantOutcome {
    enum class Kind {
        FinalText, // the tool's result text
        Continue, // approvals answered: send the conversation again
        Failed, // "aborted", the idle time-out text or the HTTP client's error text
    };
    Kind kind = Kind::Failed;
    std::string text;
    // A final text that reports a failure: the text is its message, which the model reads
    // after the lead of a failed call.
    bool reports_failure = false;
};

// One request of the exchange on the runtime of the context, awaited from the context's
// sequence: the request waits there and the approvals are asked through
// `request_permission` (not asked when there is none), so no thread is held while the
// appliance or the user is silent. The context's token cancels the request at once. The
// call is the exchange's until it ends.
Task<BoxAssistantOutcome> box_assistant_request(std::shared_ptr<BoxAssistantCall>, std::shared_ptr<ToolContext>);

// The compact JSON body of a request: boxAddress, id, messages, permissionMode "auto",
// skipSaveMessages true.
std::string box_assistant_request_body(BoxAssistantCall const&);

// Server-sent events as the appliance writes them: "data:" lines (one blank after the
// colon dropped) up to an empty line make one event, their values joined by line
// feeds; every other line is ignored. Lines stay here until they are complete.
class SseDataDecoder {
public:
    // The data of every event the bytes complete, in order; an error when one event
    // passes the size limit.
    ErrorOr<std::vector<std::string>> push(std::string_view bytes);

private:
    SseLineReader m_lines;
    std::vector<std::string> m_data;
    size_t m_data_size = 0;
};

// The result of a reply without pending approvals: failed cloud actions, the completed
// ones, then the reply's text; a failure when a cloud action failed. What the model
// reads is cut in the middle to 30000 UTF-16 units.
ToolOutput box_assistant_render(UiMessageStreamState&, std::set<std::string, std::less<>> const& completed_ids);

} // namespace zephrin::agent
