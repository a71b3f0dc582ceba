#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "base/json/json_record.h"
#include "records/server_message.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

// What a client sends to an agent hub: one JSON object tagged by its "type" key. The
// reader is lenient: every field may be left out and takes its default, keys that are
// no field of the message are skipped, and the consent answer and the consent mode
// accept any JSON value.

namespace zephrin::records {

namespace client {

    struct OpenSession {
        std::optional<std::string> request_id;
        std::optional<std::string> id;
        std::optional<std::string> cwd;
        std::optional<std::string> model;
        static constexpr auto json_record()
        {
            return json::record("OpenSession", json::Absent::Omit, json::field("requestId", &OpenSession::request_id),
                json::field("id", &OpenSession::id), json::field("cwd", &OpenSession::cwd),
                json::field("model", &OpenSession::model))
                .object_only();
        }
        bool operator==(OpenSession const&) const = default;
    };

    struct ForgetSession {
        std::string session_id;
        static constexpr auto json_record()
        {
            return json::record(
                "ForgetSession", json::Absent::Omit, json::defaulted("sessionId", &ForgetSession::session_id))
                .object_only();
        }
        bool operator==(ForgetSession const&) const = default;
    };

    struct Prompt {
        std::string session_id;
        std::string text;
        static constexpr auto json_record()
        {
            return json::record("Prompt", json::Absent::Omit, json::defaulted("sessionId", &Prompt::session_id),
                json::defaulted("text", &Prompt::text))
                .object_only();
        }
        bool operator==(Prompt const&) const = default;
    };

    struct Permission {
        std::string session_id;
        // The pending request's id ("perm_" and a number).
        std::string id;
        PermissionDecision allow { PermissionDecision::Deny };
        static constexpr auto json_record()
        {
            return json::record("Permission", json::Absent::Omit, json::defaulted("sessionId", &Permission::session_id),
                json::defaulted("id", &Permission::id), json::defaulted("allow", &Permission::allow))
                .object_only();
        }
        bool operator==(Permission const&) const = default;
    };

    struct Abort {
        std::string session_id;
        static constexpr auto json_record()
        {
            return json::record("Abort", json::Absent::Omit, json::defaulted("sessionId", &Abort::session_id))
                .object_only();
        }
        bool operator==(Abort const&) const = default;
    };

    struct SetPermissionMode {
        std::string session_id;
        PermissionMode mode { PermissionMode::Ask };
        static constexpr auto json_record()
        {
            return json::record("SetPermissionMode", json::Absent::Omit,
                json::defaulted("sessionId", &SetPermissionMode::session_id),
                json::defaulted("mode", &SetPermissionMode::mode))
                .object_only();
        }
        bool operator==(SetPermissionMode const&) const = default;
    };

    struct SetModel {
        std::string session_id;
        std::string model;
        static constexpr auto json_record()
        {
            return json::record("SetModel", json::Absent::Omit, json::defaulted("sessionId", &SetModel::session_id),
                json::defaulted("model", &SetModel::model))
                .object_only();
        }
        bool operator==(SetModel const&) const = default;
    };

    struct RevokePermissions {
        std::string session_id;
        static constexpr auto json_record()
        {
            return json::record(
                "RevokePermissions", json::Absent::Omit, json::defaulted("sessionId", &RevokePermissions::session_id))
                .object_only();
        }
        bool operator==(RevokePermissions const&) const = default;
    };

    struct UndoLastChange {
        std::string session_id;
        static constexpr auto json_record()
        {
            return json::record(
                "UndoLastChange", json::Absent::Omit, json::defaulted("sessionId", &UndoLastChange::session_id))
                .object_only();
        }
        bool operator==(UndoLastChange const&) const = default;
    };

    struct SetAuth {
        std::string api_key;
        static constexpr auto json_record()
        {
            return json::record("SetAuth", json::Absent::Omit, json::defaulted("apiKey", &SetAuth::api_key))
                .object_only();
        }
        bool operator==(SetAuth const&) const = default;
    };

} // namespace client

// The alternatives in the order of their tag values.
using ClientMessage = std::variant<client::OpenSession, client::ForgetSession, client::Prompt, client::Permission,
    client::Abort, client::SetPermissionMode, client::SetModel, client::RevokePermissions, client::UndoLastChange,
    client::SetAuth>;

inline constexpr std::array<std::string_view, 10> CLIENT_MESSAGE_TYPES { "open_session", "forget_session", "prompt",
    "permission", "abort", "set_permission_mode", "set_model", "revoke_permissions", "undo_last_change", "set_auth" };

// One client message as it is read where it comes in, once: the tag and the session it
// names, which a reply about a message that cannot be read still needs, and its body.
struct ReceivedClientMessage {
    // The "type" member when it is a text; empty otherwise.
    std::string type;
    // The alternative of ClientMessage that the tag names, even when the body cannot be
    // read; none for a tag that names no message.
    std::optional<size_t> tag;
    // The "sessionId" member when it is a text, whatever the message; empty otherwise.
    std::string session_id;
    ErrorOr<ClientMessage> body;

    template<typename Alternative> bool is() const
    {
        return tag == variant_index<Alternative>(std::make_index_sequence<std::variant_size_v<ClientMessage>>());
    }

private:
    template<typename Alternative, size_t... I> static constexpr size_t variant_index(std::index_sequence<I...>)
    {
        size_t index = 0;
        ((std::is_same_v<Alternative, std::variant_alternative_t<I, ClientMessage>> ? (index = I, true) : false)
            || ...);
        return index;
    }
};

ReceivedClientMessage read_client_message(Json const& message);

// Reads one parsed client message. Keeps no state; its errors carry no position.
ErrorOr<ClientMessage> deserialize_client_message(Json const& message);

} // namespace zephrin::records
