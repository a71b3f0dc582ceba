/*
 * Declares plain value types and, beside each record, the table that maps its members to JSON
 * keys, so that the JSON code can write it without a hand-made function. An agent event is a
 * variant of such records; its index picks the name in a parallel array, and that name becomes the
 * "type" key of the written object. Large payloads, the assistant's message and a tool's
 * arguments, are held by shared pointers to const and written as if they were held by value.
 * Arrays of names pair with enumerators and alternatives by position alone, so both sides have to
 * change together.
 */
#pragma once

#include "base/json/json.h"
#include "base/json/json_record.h"
#include "records/session.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The events of a running agent turn and the consent impact of a tool call, as the hub
// forwards them to its clients. Agent family: absent optionals are left out.

namespace zephrin::records {

// The values start at 0 without gaps, because the position in IMPACT_CATEGORY_NAMES is what ties a
// category to its text: Files is 0 and pairs with "files", Other is 4 and pairs with "other".
enum class ImpactCategory : uint8_t {
    Files,
    Command,
    Remote,
    Cloud,
    Other,
};
// Keep the size equal to the number of enumerators. Too many names do not compile, but too few do,
// and leave empty texts at the end.
inline constexpr std::array<std::string_view, 5> IMPACT_CATEGORY_NAMES { "files", "command", "remote", "cloud",
    "other" };
// The parameter has no name because its value is not used: its type alone selects this overload
// among those of the other enums.
constexpr std::span<std::string_view const> json_names(ImpactCategory) { return IMPACT_CATEGORY_NAMES; }

// Rises in this order.
enum class RiskLevel : uint8_t {
    Low,
    Medium,
    High,
    Critical,
};
// Same order as RiskLevel, so that High, which is 2, pairs with "high". A level added in the
// middle needs its name at the same place.
inline constexpr std::array<std::string_view, 4> RISK_LEVEL_NAMES { "low", "medium", "high", "critical" };
constexpr std::span<std::string_view const> json_names(RiskLevel) { return RISK_LEVEL_NAMES; }

enum class CountingMethod : uint8_t {
    Tokenizer,
    Model,
    Estimate,
};
// Paired by position with CountingMethod: Estimate is 2 and takes the third name.
inline constexpr std::array<std::string_view, 3> COUNTING_METHOD_NAMES { "tokenizer", "model", "estimate" };
constexpr std::span<std::string_view const> json_names(CountingMethod) { return COUNTING_METHOD_NAMES; }

// A value that nobody fills in reads as category Other, risk Low and every flag false. Since
// reversible also starts false, a call counts as one that can be undone only when its maker says
// so.
struct PermissionImpact {
    ImpactCategory category { ImpactCategory::Other };
    RiskLevel risk { RiskLevel::Low };
    std::string cwd;
    std::vector<std::string> targets;
    // Without a value the "command" key is missing from the JSON; an empty text is still a value
    // and keeps the key.
    std::optional<std::string> command;
    std::vector<std::string> network_hosts;
    bool changes_files { false };
    bool uses_network { false };
    bool data_leaves_device { false };
    bool reversible { false };
    bool destructive { false };
    bool requires_elevation { false };
    bool can_grant_session { false };
    bool can_grant_permanent { false };

    static constexpr auto json_record()
    {
        using P = PermissionImpact;
        // The key texts are what clients see, and they are spelled apart from the members:
        // network_hosts goes out as "networkHosts". Renaming a member leaves the JSON as it was,
        // while changing a key text changes it for the clients. A new member stays out of the JSON
        // until it is listed here.
        return json::record("PermissionImpact", json::Absent::Omit, json::field("category", &P::category),
            json::field("risk", &P::risk), json::field("cwd", &P::cwd), json::field("targets", &P::targets),
            json::field("command", &P::command), json::field("networkHosts", &P::network_hosts),
            json::field("changesFiles", &P::changes_files), json::field("usesNetwork", &P::uses_network),
            json::field("dataLeavesDevice", &P::data_leaves_device), json::field("reversible", &P::reversible),
            json::field("destructive", &P::destructive), json::field("requiresElevation", &P::requires_elevation),
            json::field("canGrantSession", &P::can_grant_session),
            json::field("canGrantPermanent", &P::can_grant_permanent));
    }
    // Compares member by member, lists included, so the same targets in another order make two
    // impacts unequal.
    bool operator==(PermissionImpact const&) const = default;
};

// Token counts, negative ones included.
struct ContextBreakdown {
    int64_t system { 0 };
    int64_t tools { 0 };
    int64_t summary { 0 };
    int64_t messages { 0 };
    int64_t reasoning { 0 };
    int64_t reply { 0 };
    int64_t margin { 0 };

    static constexpr auto json_record()
    {
        using B = ContextBreakdown;
        // The seven counts are plain integers and not optionals, so a count of 0 is written as 0
        // and its key stays.
        return json::record("ContextBreakdown", json::Absent::Omit, json::field("system", &B::system),
            json::field("tools", &B::tools), json::field("summary", &B::summary), json::field("messages", &B::messages),
            json::field("reasoning", &B::reasoning), json::field("reply", &B::reply),
            json::field("margin", &B::margin));
    }
    bool operator==(ContextBreakdown const&) const = default;
};

// Serves as a record of its own and also as one alternative of AgentEvent, where it is tagged
// "context_usage". A key added here therefore appears at the top level of that event too.
struct ContextUsage {
    int64_t used_tokens { 0 };
    int64_t context_window { 0 };
    int64_t compact_at_tokens { 0 };
    // Left out as a whole when it is not set. Nothing here checks that its parts add up to
    // used_tokens.
    std::optional<ContextBreakdown> breakdown;
    // Without a value the key is left out, so a reader can tell an unnamed method from Estimate.
    std::optional<CountingMethod> counting;

    static constexpr auto json_record()
    {
        using U = ContextUsage;
        return json::record("ContextUsage", json::Absent::Omit, json::field("usedTokens", &U::used_tokens),
            json::field("contextWindow", &U::context_window), json::field("compactAtTokens", &U::compact_at_tokens),
            json::field("breakdown", &U::breakdown), json::field("counting", &U::counting));
    }
    bool operator==(ContextUsage const&) const = default;
};

namespace agent_event {

    // Has the same shape as TextDelta but is a type of its own, because the variant tells events
    // apart by type: the text "ab" goes out as {"type":"reasoning_delta","text":"ab"}.
    struct ReasoningDelta {
        std::string text;
        static constexpr auto json_record()
        {
            return json::record("ReasoningDelta", json::Absent::Omit, json::field("text", &ReasoningDelta::text));
        }
        bool operator==(ReasoningDelta const&) const = default;
    };

    struct TextDelta {
        std::string text;
        static constexpr auto json_record()
        {
            return json::record("TextDelta", json::Absent::Omit, json::field("text", &TextDelta::text));
        }
        bool operator==(TextDelta const&) const = default;
    };

    // Names a tool and an id as ToolStart does, but has no arguments or label. An index of 0 is
    // written like any other, since leaving out applies to optionals.
    struct ToolInputStart {
        uint64_t index { 0 };
        std::string id;
        std::string tool;
        static constexpr auto json_record()
        {
            return json::record("ToolInputStart", json::Absent::Omit, json::field("index", &ToolInputStart::index),
                json::field("id", &ToolInputStart::id), json::field("tool", &ToolInputStart::tool));
        }
        bool operator==(ToolInputStart const&) const = default;
    };

    // The reply as the conversation holds it: the history, the snapshot and this event
    // share one message, so a reply of megabytes is not copied to be announced.
    struct AssistantMessage {
        // Must not be null: the comparison below and the JSON writer both follow it without a
        // test. The message is const, so no holder can change it for the others through this
        // pointer.
        std::shared_ptr<ChatMessage const> message;

        // Takes the reply by value and moves it into a new shared message; a caller that moves its
        // reply in avoids copying the text. Neither constructor is explicit, so a message or a
        // pointer to one converts to this event by itself.
        AssistantMessage(ChatMessage reply)
            : message(std::make_shared<ChatMessage const>(std::move(reply)))
        {
        }
        // Joins the owners of a message that already exists, so only the pointer changes hands.
        // The caller passes a pointer that is not null.
        AssistantMessage(std::shared_ptr<ChatMessage const> reply)
            : message(std::move(reply))
        {
        }

        static constexpr auto json_record()
        {
            return json::record(
                "AssistantMessage", json::Absent::Omit, json::field("message", &AssistantMessage::message));
        }
        // Written out because a defaulted comparison would compare the addresses: two events with
        // equal messages held in separate allocations have to be equal.
        bool operator==(AssistantMessage const& other) const { return *message == *other.message; }
    };

    struct ToolStart {
        std::string id;
        std::string tool;
        // A generic object: its keys come out in byte order at every level. Shared with
        // the tool that runs the call: a write_file call's arguments may be megabytes.
        std::shared_ptr<Json const> args;
        std::string label;

        // The parameters carry the names of the members. Inside the parentheses each name means
        // the parameter, so id(std::move(id)) moves the argument into the member. The args pointer
        // has to be set, as the comparison and the writer follow it.
        ToolStart(std::string id, std::string tool, std::shared_ptr<Json const> args, std::string label)
            : id(std::move(id))
            , tool(std::move(tool))
            , args(std::move(args))
            , label(std::move(label))
        {
        }
        // For a caller that holds the arguments as a plain value: moves them into a shared
        // allocation and hands over to the constructor above, so args is never null on this path.
        ToolStart(std::string id, std::string tool, Json args, std::string label)
            : ToolStart(std::move(id), std::move(tool), std::make_shared<Json const>(std::move(args)), std::move(label))
        {
        }

        static constexpr auto json_record()
        {
            return json::record("ToolStart", json::Absent::Omit, json::field("id", &ToolStart::id),
                json::field("tool", &ToolStart::tool), json::field("args", &ToolStart::args),
                json::field("label", &ToolStart::label));
        }
        bool operator==(ToolStart const& other) const
        {
            // Compares the arguments by content and not by address, so calls built apart with the
            // same arguments are equal. A member added to this struct has to be added here by hand
            // as well.
            return id == other.id && tool == other.tool && *args == *other.args && label == other.label;
        }
    };

    // The keys id, tool, result and isError are written for each result, even when the result text
    // is empty or isError is false.
    struct ToolResult {
        std::string id;
        std::string tool;
        std::string result;
        bool is_error { false };
        // Has three states in the JSON: no key when unset, otherwise false or true. Setting it to
        // false is therefore not the same as leaving it alone.
        std::optional<bool> denied;
        static constexpr auto json_record()
        {
            return json::record("ToolResult", json::Absent::Omit, json::field("id", &ToolResult::id),
                json::field("tool", &ToolResult::tool), json::field("result", &ToolResult::result),
                json::field("isError", &ToolResult::is_error), json::field("denied", &ToolResult::denied));
        }
        bool operator==(ToolResult const&) const = default;
    };

    struct CompactionStart {
        std::string id;
        static constexpr auto json_record()
        {
            return json::record("CompactionStart", json::Absent::Omit, json::field("id", &CompactionStart::id));
        }
        bool operator==(CompactionStart const&) const = default;
    };

    // Carries success and failure in one shape. The type does not tie ok to summary, error or
    // aborted, so whoever makes the event keeps them consistent; the optionals that stay unset are
    // left out.
    struct CompactionEnd {
        std::string id;
        bool ok { false };
        // Written even when it is 0, unlike the optionals below.
        uint64_t summarized_messages { 0 };
        std::optional<std::string> summary;
        std::optional<std::string> error;
        std::optional<bool> aborted;
        static constexpr auto json_record()
        {
            return json::record("CompactionEnd", json::Absent::Omit, json::field("id", &CompactionEnd::id),
                json::field("ok", &CompactionEnd::ok),
                json::field("summarizedMessages", &CompactionEnd::summarized_messages),
                json::field("summary", &CompactionEnd::summary), json::field("error", &CompactionEnd::error),
                json::field("aborted", &CompactionEnd::aborted));
        }
        bool operator==(CompactionEnd const&) const = default;
    };

    // All three members are optional, so an end with nothing to report is written as just
    // {"type":"turn_end"}.
    struct TurnEnd {
        std::optional<bool> aborted;
        std::optional<std::string> finish_reason;
        std::optional<bool> failed;
        static constexpr auto json_record()
        {
            return json::record("TurnEnd", json::Absent::Omit, json::field("aborted", &TurnEnd::aborted),
                json::field("finishReason", &TurnEnd::finish_reason), json::field("failed", &TurnEnd::failed));
        }
        bool operator==(TurnEnd const&) const = default;
    };

    // Its tag is "error", which comes from the array of type names and not from the name of this
    // struct.
    struct ErrorMessage {
        std::string message;
        static constexpr auto json_record()
        {
            return json::record("ErrorMessage", json::Absent::Omit, json::field("message", &ErrorMessage::message));
        }
        bool operator==(ErrorMessage const&) const = default;
    };

} // namespace agent_event

// One event of a running turn; the alternatives in the order of their "type" names.
using AgentEvent = std::variant<agent_event::ReasoningDelta, agent_event::TextDelta, agent_event::ToolInputStart,
    agent_event::AssistantMessage, agent_event::ToolStart, agent_event::ToolResult, agent_event::CompactionStart,
    agent_event::CompactionEnd, ContextUsage, agent_event::TurnEnd, agent_event::ErrorMessage>;

// Paired with the alternatives of AgentEvent by position: ContextUsage is at index 8, and so is
// "context_usage". An alternative that is added, removed or moved needs the same change here, or
// later events go out under the wrong name. A size that is too large for the names given still
// compiles and leaves empty ones.
inline constexpr std::array<std::string_view, 11> AGENT_EVENT_TYPES { "reasoning_delta", "text_delta",
    "tool_input_start", "assistant_message", "tool_start", "tool_result", "compaction_start", "compaction_end",
    "context_usage", "turn_end", "error" };

// Looks the name up by the index of the held alternative: TurnEnd has index 9 and gives
// "turn_end". The event must hold a value, because a variant that lost its value to an exception
// reports an index far outside the array. The returned view points at a literal and stays valid
// after the event is gone.
inline std::string_view agent_event_type(AgentEvent const& event) { return AGENT_EVENT_TYPES[event.index()]; }

// Three plain texts. Nothing here parses the time in at or checks its form.
struct RecentAction {
    std::string tool;
    std::string folder;
    std::string at;
    static constexpr auto json_record()
    {
        return json::record("RecentAction", json::Absent::Omit, json::field("tool", &RecentAction::tool),
            json::field("folder", &RecentAction::folder), json::field("at", &RecentAction::at));
    }
    bool operator==(RecentAction const&) const = default;
};

// Pairs one folder with a list of tools. PrivacySummary holds a list of these, and nothing in the
// type stops a folder from appearing twice.
struct PermanentGrantSummary {
    std::string folder;
    std::vector<std::string> tools;
    static constexpr auto json_record()
    {
        return json::record("PermanentGrantSummary", json::Absent::Omit,
            json::field("folder", &PermanentGrantSummary::folder), json::field("tools", &PermanentGrantSummary::tools));
    }
    bool operator==(PermanentGrantSummary const&) const = default;
};

// Has no optional member, so nothing is left out: a summary with no folders, grants or actions
// still carries all its keys.
struct PrivacySummary {
    std::vector<std::string> trusted_folders;
    uint64_t session_count { 0 };
    uint64_t stored_bytes { 0 };
    bool legacy_grants_present { false };
    std::vector<PermanentGrantSummary> permanent_grants;
    std::vector<RecentAction> recent_actions;
    static constexpr auto json_record()
    {
        using S = PrivacySummary;
        // The nested grants and actions are written through the field lists of their own records,
        // so a change to their keys belongs there.
        return json::record("PrivacySummary", json::Absent::Omit, json::field("trustedFolders", &S::trusted_folders),
            json::field("sessionCount", &S::session_count), json::field("storedBytes", &S::stored_bytes),
            json::field("legacyGrantsPresent", &S::legacy_grants_present),
            json::field("permanentGrants", &S::permanent_grants), json::field("recentActions", &S::recent_actions));
    }
    bool operator==(PrivacySummary const&) const = default;
};

// The summary as the generic value that `agent_security_status` returns (keys in byte
// order at every level).
Json privacy_summary_to_value(PrivacySummary const&);

} // namespace zephrin::records

namespace zephrin::json {

// The shared parts of an event are written as the values they point to; an event is
// never made without them.
template<> struct Custom<std::shared_ptr<records::ChatMessage const>> {
    // Follows the pointer without a test, so a null one must not get this far.
    template<typename Writer>
    static void write(Writer& writer, std::shared_ptr<records::ChatMessage const> const& message)
    {
        // Hands over to the writer of the message itself, so that the JSON shows no trace of the
        // sharing.
        write_json(writer, *message);
    }
};

// Generic JSON has no field list to go through, so the value is given to the writer whole.
template<> struct Custom<std::shared_ptr<Json const>> {
    template<typename Writer> static void write(Writer& writer, std::shared_ptr<Json const> const& value)
    {
        writer.value(*value);
    }
};

// {"type": name, the event's fields...}; a context report's fields sit at the same level.
template<> struct Custom<records::AgentEvent> {
    // The text "hi" in a TextDelta becomes {"type":"text_delta","text":"hi"}. The braces are
    // opened and closed here, around both the tag and the fields.
    template<typename Writer> static void write(Writer& writer, records::AgentEvent const& event)
    {
        writer.begin_object();
        // No alternative may have a field with the key "type", since it would then stand twice in
        // the same object.
        writer.key("type");
        writer.string(records::agent_event_type(event));
        // Adds the fields to the object that is already open, instead of writing a nested one. The
        // lambda is compiled for each alternative, so a new one has to have fields that
        // write_members can write.
        std::visit([&](auto const& alternative) { write_members(writer, alternative); }, event);
        writer.end_object();
    }
};

} // namespace zephrin::json
