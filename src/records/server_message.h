/*
 * Defines the messages of an agent hub, how they become JSON, and the sinks that deliver them. A
 * message is one alternative of the ServerMessage variant; its index selects the "type" name, and
 * the writer at the end of the header puts that name and the alternative's fields into a single
 * object. JsonTextSink uses that path to hand text to a callable. The two enum readers cover what
 * clients send back, and both fall back to the most cautious value on unknown input. Adding a
 * message means extending the variant and the name table at the same position.
 */
#pragma once

#include "base/error.h"
#include "base/json/json_record.h"
#include "records/agent_event.h"
#include "records/session.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// What an agent hub sends to its clients. Each message is one compact JSON object whose
// first key "type" names its kind; absent optionals are left out, never null.

namespace zephrin::records {

// The values 0, 1 and 2 line up with PERMISSION_MODE_NAMES, so Edits, value 1, corresponds to
// "edits". Reorder both together.
enum class PermissionMode : uint8_t {
    Ask,
    Edits,
    Auto,
};
inline constexpr std::array<std::string_view, 3> PERMISSION_MODE_NAMES { "ask", "edits", "auto" };
// The parameter has no name because only its type matters: it selects this overload. The function
// must stay in the namespace of the enum so that argument-dependent lookup finds it.
constexpr std::span<std::string_view const> json_names(PermissionMode) { return PERMISSION_MODE_NAMES; }

// A client's answer to a consent request.
enum class PermissionDecision : uint8_t {
    // Being first gives it the value 0, so a value-initialized decision is a denial.
    Deny,
    AllowOnce,
    AllowSession,
    AllowAlways,
};

} // namespace zephrin::records

namespace zephrin::json {

// true allows once, "session" and "always" allow with that scope; anything else,
// absence included, denies.
template<> struct Custom<records::PermissionDecision> {
    // Takes in the whole value, whatever its kind, before judging it. A wrong type thus becomes a
    // denial instead of a read error, and false is returned only when the source cannot supply a
    // value.
    template<typename Source> static bool read(Source& source, records::PermissionDecision& out)
    {
        Json value;
        if (!source.read_any(value))
            return false;
        // Set before the tests so that a value left in out from earlier cannot survive as a grant.
        out = records::PermissionDecision::Deny;
        // The type test guards get<bool>(). The number 1 and the string "true" are not booleans,
        // match neither word below and so stay at Deny.
        if (value.is_boolean() && value.get<bool>())
            out = records::PermissionDecision::AllowOnce;
        else if (value == "session")
            out = records::PermissionDecision::AllowSession;
        else if (value == "always")
            out = records::PermissionDecision::AllowAlways;
        // An unrecognized answer still counts as a successful read; the caller sees Deny, not an
        // error.
        return true;
    }
};

// Only clients send a mode (servers only write it); "edits" and "auto" select those modes, every other value
// means ask.
template<> struct Custom<records::PermissionMode> {
    // Works like the decision reader above: null, 7 and "Auto" with a capital all give Ask, and
    // only a failing source makes the read fail.
    template<typename Source> static bool read(Source& source, records::PermissionMode& out)
    {
        Json value;
        if (!source.read_any(value))
            return false;
        // Assigned first so that unknown input resets the mode instead of keeping the one already
        // in out.
        out = records::PermissionMode::Ask;
        if (value == "edits")
            out = records::PermissionMode::Edits;
        else if (value == "auto")
            out = records::PermissionMode::Auto;
        return true;
    }
};

} // namespace zephrin::json

namespace zephrin::records {

// Only empty optionals are left out, so running and waiting are written even when they are false
// and 0. The record is sent in the list of Ready and alone in SessionState.
struct SessionSummary {
    std::string session_id;
    std::string cwd;
    std::string model;
    std::optional<std::string> title;
    // Left out when the session's update time text is empty (the hub decides).
    std::optional<std::string> updated_at;
    bool running { false };
    uint64_t waiting { 0 };

    static constexpr auto json_record()
    {
        using S = SessionSummary;
        return json::record("SessionSummary", json::Absent::Omit, json::field("sessionId", &S::session_id),
            json::field("cwd", &S::cwd), json::field("model", &S::model), json::field("title", &S::title),
            json::field("updatedAt", &S::updated_at), json::field("running", &S::running),
            json::field("waiting", &S::waiting));
    }
    bool operator==(SessionSummary const&) const = default;
};

// Used in two shapes: as an object in the permissions list of SessionOpened, and with its keys
// spread into the permission_request message. Because of the second, a field here must not be
// called "type" or "sessionId", or that message would hold the same key twice.
struct PermissionRequest {
    std::string id;
    std::string tool;
    std::string description;
    PermissionImpact impact;
    std::optional<std::string> session_scope;
    std::optional<std::string> persistent_scope;

    static constexpr auto json_record()
    {
        using P = PermissionRequest;
        return json::record("PermissionRequest", json::Absent::Omit, json::field("id", &P::id),
            json::field("tool", &P::tool), json::field("description", &P::description),
            json::field("impact", &P::impact), json::field("sessionScope", &P::session_scope),
            json::field("persistentScope", &P::persistent_scope));
    }
    bool operator==(PermissionRequest const&) const = default;
};

// Both strings are written even when empty, so a turn that has produced nothing yet gives
// {"reasoning":"","text":""}.
struct PartialReply {
    std::string reasoning;
    std::string text;

    static constexpr auto json_record()
    {
        return json::record("PartialReply", json::Absent::Omit, json::field("reasoning", &PartialReply::reasoning),
            json::field("text", &PartialReply::text));
    }
    bool operator==(PartialReply const&) const = default;
};

namespace server {

    inline constexpr uint32_t PROTOCOL_VERSION = 4;

    // The protocol version is filled in by default, so code that builds this message need not set
    // it.
    struct Ready {
        uint32_t protocol_version { PROTOCOL_VERSION };
        std::string model;
        std::string cwd;
        std::vector<SessionSummary> sessions;
        static constexpr auto json_record()
        {
            return json::record("Ready", json::Absent::Omit, json::field("protocolVersion", &Ready::protocol_version),
                json::field("model", &Ready::model), json::field("cwd", &Ready::cwd),
                json::field("sessions", &Ready::sessions));
        }
    };

    // A snapshot of one session: its settings, past messages, any reply in progress and the
    // permission requests in its list.
    struct SessionOpened {
        std::optional<std::string> request_id;
        std::string session_id;
        std::string cwd;
        std::string model;
        // The default is the mode that asks, so a sender that does not set it reports no wider
        // permission than that.
        PermissionMode permission_mode { PermissionMode::Ask };
        std::optional<std::string> title;
        std::vector<ChatMessage> messages;
        bool running { false };
        // Present exactly while a turn runs.
        std::optional<PartialReply> partial;
        std::vector<PermissionRequest> permissions;
        bool can_undo { false };
        static constexpr auto json_record()
        {
            using S = SessionOpened;
            // Outside a turn the partial key is missing, not null, while running is written as
            // false. Clients have to handle a missing key for requestId and title as well.
            return json::record("SessionOpened", json::Absent::Omit, json::field("requestId", &S::request_id),
                json::field("sessionId", &S::session_id), json::field("cwd", &S::cwd), json::field("model", &S::model),
                json::field("permissionMode", &S::permission_mode), json::field("title", &S::title),
                json::field("messages", &S::messages), json::field("running", &S::running),
                json::field("partial", &S::partial), json::field("permissions", &S::permissions),
                json::field("canUndo", &S::can_undo));
        }
    };

    // The summary stays nested: {"type":"session_state","session":{"sessionId":...}}. The session
    // id is therefore one level deeper than in the messages that carry sessionId directly.
    struct SessionState {
        SessionSummary session;
        static constexpr auto json_record()
        {
            return json::record("SessionState", json::Absent::Omit, json::field("session", &SessionState::session));
        }
    };

    struct SessionClosed {
        std::string session_id;
        static constexpr auto json_record()
        {
            return json::record(
                "SessionClosed", json::Absent::Omit, json::field("sessionId", &SessionClosed::session_id));
        }
    };

    // The agent's event sits under its own key, so its keys cannot collide with the outer "type"
    // and "sessionId".
    struct Event {
        std::string session_id;
        AgentEvent event;
        static constexpr auto json_record()
        {
            return json::record("Event", json::Absent::Omit, json::field("sessionId", &Event::session_id),
                json::field("event", &Event::event));
        }
    };

    // Written with the request's own fields after `sessionId`, not nested under a key.
    struct PermissionRequested {
        // This struct has no json_record(), so the ServerMessage writer handles it in a branch of
        // its own.
        std::string session_id;
        PermissionRequest request;
    };

    // Carries the same sessionId and id keys as permission_request, which lets a client find the
    // request that is now closed.
    struct PermissionClosed {
        std::string session_id;
        std::string id;
        static constexpr auto json_record()
        {
            return json::record("PermissionClosed", json::Absent::Omit,
                json::field("sessionId", &PermissionClosed::session_id), json::field("id", &PermissionClosed::id));
        }
    };

    // The type name on the wire is "permission_mode", while the value itself is under "mode".
    struct PermissionModeChanged {
        std::string session_id;
        PermissionMode mode { PermissionMode::Ask };
        static constexpr auto json_record()
        {
            return json::record("PermissionModeChanged", json::Absent::Omit,
                json::field("sessionId", &PermissionModeChanged::session_id),
                json::field("mode", &PermissionModeChanged::mode));
        }
    };

    // The model key is written even when error is present, so a client can show both from one
    // message.
    struct Model {
        std::string session_id;
        std::string model;
        // Present when a switch was refused or failed.
        std::optional<std::string> error;
        static constexpr auto json_record()
        {
            return json::record("Model", json::Absent::Omit, json::field("sessionId", &Model::session_id),
                json::field("model", &Model::model), json::field("error", &Model::error));
        }
    };

    // The count is written even when it is 0, and the mode travels with it, so a client can update
    // both from one message.
    struct PermissionsRevoked {
        std::string session_id;
        uint64_t revoked { 0 };
        PermissionMode mode { PermissionMode::Ask };
        static constexpr auto json_record()
        {
            return json::record("PermissionsRevoked", json::Absent::Omit,
                json::field("sessionId", &PermissionsRevoked::session_id),
                json::field("revoked", &PermissionsRevoked::revoked), json::field("mode", &PermissionsRevoked::mode));
        }
    };

    struct UndoState {
        std::string session_id;
        bool available { false };
        static constexpr auto json_record()
        {
            return json::record("UndoState", json::Absent::Omit, json::field("sessionId", &UndoState::session_id),
                json::field("available", &UndoState::available));
        }
    };

    // ok and available are independent: the first is about this undo, the second uses the same key
    // as UndoState. Without a path the key is left out, but message is written even when empty.
    struct UndoResult {
        std::string session_id;
        bool ok { false };
        std::optional<std::string> path;
        std::string message;
        bool available { false };
        static constexpr auto json_record()
        {
            return json::record("UndoResult", json::Absent::Omit, json::field("sessionId", &UndoResult::session_id),
                json::field("ok", &UndoResult::ok), json::field("path", &UndoResult::path),
                json::field("message", &UndoResult::message), json::field("available", &UndoResult::available));
        }
    };

    // Both ids may be missing, in which case the message is just {"type":"error","message":"..."}.
    // A client must not rely on either to place the error.
    struct ErrorMessage {
        std::optional<std::string> session_id;
        std::optional<std::string> request_id;
        std::string message;
        static constexpr auto json_record()
        {
            return json::record("ErrorMessage", json::Absent::Omit, json::field("sessionId", &ErrorMessage::session_id),
                json::field("requestId", &ErrorMessage::request_id), json::field("message", &ErrorMessage::message));
        }
    };

} // namespace server

// The alternatives in the order of their "type" names.
using ServerMessage = std::variant<server::Ready, server::SessionOpened, server::SessionState, server::SessionClosed,
    server::Event, server::PermissionRequested, server::PermissionClosed, server::PermissionModeChanged, server::Model,
    server::PermissionsRevoked, server::UndoState, server::UndoResult, server::ErrorMessage>;

// Matched to ServerMessage purely by position: index 5 is PermissionRequested and gives
// "permission_request". The compiler does not notice two swapped entries, so change this list and
// the variant together.
inline constexpr std::array<std::string_view, 13> SERVER_MESSAGE_TYPES { "ready", "session_opened", "session_state",
    "session_closed", "event", "permission_request", "permission_closed", "permission_mode", "model",
    "permissions_revoked", "undo_state", "undo_result", "error" };

// The message must hold an alternative. A variant left valueless by an exception reports
// variant_npos as its index, which lies outside the table.
inline std::string_view server_message_type(ServerMessage const& message)
{
    return SERVER_MESSAGE_TYPES[message.index()];
}

// The message as compact JSON text. Writing does not fail on any message; the error
// path stays for callers written against a fallible writer.
ErrorOr<std::string> serialize_server_message(ServerMessage const&);

// A subscriber of a hub. send() may be called from any thread, for one sink from
// several at once; it answers whether the message was delivered.
class ServerMessageSink {
public:
    // Virtual so that a sink can be destroyed through a pointer to this base class.
    virtual ~ServerMessageSink() = default;
    // The message comes by const reference and belongs to the caller, so an implementation that
    // needs it after returning must keep its own copy or, as JsonTextSink does, its own text.
    virtual bool send(ServerMessage const& message) = 0;
};

// The sink that forwards each message, as JSON text, to a channel of the interface.
// The channel is a callable that takes one text and reports whether it was taken; it
// must accept calls from any thread.
class JsonTextSink final : public ServerMessageSink {
public:
    using Deliver = std::function<bool(std::string text)>;

    // Takes the callable by value and moves it in. An empty one is accepted; send() then reports
    // false for each message.
    explicit JsonTextSink(Deliver deliver)
        : m_deliver(std::move(deliver))
    {
    }

    // Returns false in three cases: the text could not be made, there is no callable, or the
    // callable refused the text.
    bool send(ServerMessage const& message) override;

private:
    // Assigned only in the constructor, so concurrent send() calls read it without a lock. Making
    // it replaceable later would need synchronization.
    Deliver m_deliver;
};

} // namespace zephrin::records

namespace zephrin::json {

// Placed after the variant and its name table because it uses both. Code that writes a
// ServerMessage must see this specialization first, so it belongs in the same header.
template<> struct Custom<records::ServerMessage> {
    template<typename Writer> static void write(Writer& writer, records::ServerMessage const& message)
    {
        writer.begin_object();
        // Written before the alternative's fields so that "type" is the first key, whichever
        // message follows.
        writer.key("type");
        writer.string(records::server_message_type(message));
        std::visit(
            [&](auto const& alternative) {
                using Alternative = std::remove_cvref_t<decltype(alternative)>;
                // Decided at compile time for each alternative. A permission request comes out as
                // {"type":"permission_request","sessionId":"s1","id":"p1","tool":...}, with the id
                // and tool beside the session id.
                if constexpr (std::is_same_v<Alternative, records::server::PermissionRequested>) {
                    writer.key("sessionId");
                    writer.string(alternative.session_id);
                    // write_members adds the keys to the object already open, without braces of
                    // its own; that is what keeps the request flat.
                    write_members(writer, alternative.request);
                } else {
                    // The remaining alternatives describe themselves through json_record(), so a
                    // new one with such a list needs no change here.
                    write_members(writer, alternative);
                }
            },
            message);
        writer.end_object();
    }
};

} // namespace zephrin::json
