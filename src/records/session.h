#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "base/json/json_record.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records of an agent conversation and of a saved session. They belong to the
// agent family: an absent optional is left out of the object; reading refuses a field
// given twice and accepts the array form.

namespace zephrin::records {

enum class MessageRole : uint8_t {
    System,
    User,
    Assistant,
    Tool,
};

inline constexpr std::array<std::string_view, 4> MESSAGE_ROLE_NAMES { "system", "user", "assistant", "tool" };
constexpr std::span<std::string_view const> json_names(MessageRole) { return MESSAGE_ROLE_NAMES; }

// The role as the JSON string the model provider's requests carry.
Json message_role_name(MessageRole);

} // namespace zephrin::records

namespace zephrin::json {

// A role is its name, or an object whose only member is a role name holding null.
template<> struct Custom<records::MessageRole> {
    template<typename Source> static bool read(Source& source, records::MessageRole& out)
    {
        auto shape = source.peek();
        if (shape == Shape::String)
            return read_name(source, out);
        if (shape != Shape::Object)
            return source.fail_invalid_type("variant identifier");
        size_t members = 0;
        bool ok = source.for_each_member([&](std::string_view key) {
            if (++members > 1)
                return source.fail(invalid_type_text("map", "variant identifier"));
            if (!find(key, out))
                return source.fail(unknown_variant_text(key, records::MESSAGE_ROLE_NAMES));
            bool was_null = false;
            if (!source.take_null(was_null))
                return false;
            return was_null || source.fail_invalid_type("unit variant");
        });
        if (!ok)
            return false;
        return members == 1 || source.fail(invalid_type_text("map", "variant identifier"));
    }

private:
    static bool find(std::string_view name, records::MessageRole& out)
    {
        for (size_t i = 0; i < records::MESSAGE_ROLE_NAMES.size(); ++i) {
            if (records::MESSAGE_ROLE_NAMES[i] == name) {
                out = static_cast<records::MessageRole>(i);
                return true;
            }
        }
        return false;
    }

    template<typename Source> static bool read_name(Source& source, records::MessageRole& out)
    {
        std::string text;
        if (!source.read_string(text))
            return false;
        return find(text, out) || source.fail(unknown_variant_text(text, records::MESSAGE_ROLE_NAMES));
    }
};

} // namespace zephrin::json

namespace zephrin::records {

struct ToolCall {
    std::string id;
    std::string name;
    // The arguments as JSON text, kept as text.
    std::string arguments;

    static constexpr auto json_record()
    {
        return json::record("ToolCall", json::Absent::Omit, json::field("id", &ToolCall::id),
            json::field("name", &ToolCall::name), json::field("arguments", &ToolCall::arguments));
    }
    bool operator==(ToolCall const&) const = default;
};

struct Usage {
    uint64_t input_tokens { 0 };

    static constexpr auto json_record()
    {
        return json::record("Usage", json::Absent::Omit, json::field("inputTokens", &Usage::input_tokens));
    }
    bool operator==(Usage const&) const = default;
};

struct ChatMessage {
    MessageRole role { MessageRole::User };
    std::optional<std::string> tool_call_id;
    std::optional<std::string> tool_name;
    std::string content;
    std::optional<std::string> reasoning;
    std::optional<std::string> finish_reason;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<Usage> usage;
    std::optional<std::string> error;

    static constexpr auto json_record()
    {
        return json::record("ChatMessage", json::Absent::Omit, json::field("role", &ChatMessage::role),
            json::field("toolCallId", &ChatMessage::tool_call_id), json::field("toolName", &ChatMessage::tool_name),
            json::defaulted("content", &ChatMessage::content), json::field("reasoning", &ChatMessage::reasoning),
            json::field("finishReason", &ChatMessage::finish_reason),
            json::field("toolCalls", &ChatMessage::tool_calls), json::field("usage", &ChatMessage::usage),
            json::field("error", &ChatMessage::error))
            .min_array_length(1);
    }
    bool operator==(ChatMessage const&) const = default;
};

struct CompactionState {
    std::string summary;
    // How many messages, from the start of the conversation, the summary stands for.
    uint64_t message_count { 0 };

    static constexpr auto json_record()
    {
        return json::record("CompactionState", json::Absent::Omit, json::field("summary", &CompactionState::summary),
            json::field("messageCount", &CompactionState::message_count));
    }
    bool operator==(CompactionState const&) const = default;
};

struct SessionMeta {
    std::string id;
    std::string cwd;
    std::string model;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> title;

    static constexpr auto json_record()
    {
        return json::record("SessionMeta", json::Absent::Omit, json::field("id", &SessionMeta::id),
            json::field("cwd", &SessionMeta::cwd), json::field("model", &SessionMeta::model),
            json::field("createdAt", &SessionMeta::created_at), json::defaulted("updatedAt", &SessionMeta::updated_at),
            json::field("title", &SessionMeta::title))
            .min_array_length(4);
    }
    bool operator==(SessionMeta const&) const = default;
};

// The content of one session file.
struct PersistedSession {
    SessionMeta meta;
    std::vector<ChatMessage> messages;
    // Read leniently: a value that is no CompactionState leaves the session without one.
    std::optional<CompactionState> compaction;

    static constexpr auto json_record()
    {
        return json::record("PersistedSession", json::Absent::Omit, json::field("meta", &PersistedSession::meta),
            json::field("messages", &PersistedSession::messages),
            json::lenient("compaction", &PersistedSession::compaction))
            .min_array_length(2);
    }
    bool operator==(PersistedSession const&) const = default;
};

// One permanent grant of the consent allowlist, as the privacy summary reads it.
struct StoredAllowlistEntry {
    std::optional<std::string> cwd;
    std::vector<std::string> tools;
    std::vector<std::string> bash_prefixes;

    static constexpr auto json_record()
    {
        return json::record("StoredAllowlistEntry", json::Absent::Omit, json::field("cwd", &StoredAllowlistEntry::cwd),
            json::defaulted("tools", &StoredAllowlistEntry::tools),
            json::defaulted("bashPrefixes", &StoredAllowlistEntry::bash_prefixes))
            .min_array_length(0);
    }
    bool operator==(StoredAllowlistEntry const&) const = default;
};

// A session file's text (pretty, two spaces per level, no final line break) and back.
std::string session_file_text(PersistedSession const&);
ErrorOr<PersistedSession> read_session_file(std::string_view text);

// The allowlist file: an object whose member values are entries; a key given twice
// keeps its later entry.
ErrorOr<std::map<std::string, StoredAllowlistEntry>> read_allowlist(std::string_view text);

// A saved session's header as a generic value (keys in byte order, `title` left out
// when absent), the form of the session lists.
Json session_meta_to_value(SessionMeta const&);

// Session ids: ASCII letters, digits, "-" and "_", not empty.
bool is_valid_session_id(std::string_view);
// The current UTC time as "%Y-%m-%dT%H-%M-%S", "-" and six characters of [0-9a-z].
std::string new_session_id();
// Percent-encodes every byte but ASCII letters, digits and - _ . ! ~ * ' ( ).
std::string encode_uri_component(std::string_view);

} // namespace zephrin::records
