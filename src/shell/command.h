#pragma once

#include "base/json/json.h"
#include "shell/serve.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zephrin::shell {

class App;
class Arguments;

// How a parameter's value is obtained and which JSON values it accepts.
enum class Kind : uint8_t {
    Text,
    OptionalText,
    Boolean,
    OptionalBoolean,
    Number,
    Byte,
    U32,
    U16,
    U64,
    OptionalU16,
    OptionalU32,
    OptionalU64,
    Texts,
    OptionalTexts,
    Bytes,
    TextMap,
    // Request headers: absent or null (none), an object of names to texts, or a list of
    // [name, value] pairs, in the order given.
    OptionalHeaders,
    Record,
    OptionalRecord,
    // A JSON array whose every element is the named record.
    RecordList,
    OptionalRecordList,
    AnyJson,
    OptionalAnyJson,
    Channel,
    // Injected from the call, never read from JSON.
    AppHandle,
    CallingWindow,
    CallingWebview,
    CallingWebviewWindow,
    ManagedState,
    RawRequest,
};

constexpr bool is_injected(Kind kind) { return kind >= Kind::AppHandle; }

struct Param {
    // The JSON key; for an injected value, the parameter's own name.
    std::string_view key;
    Kind kind;
    // For record kinds: the record's name ("DotZone", "Channel", ...). For ManagedState:
    // the state's type name.
    std::string_view type = {};
};

constexpr bool is_optional(Kind kind)
{
    switch (kind) {
    case Kind::OptionalText:
    case Kind::OptionalBoolean:
    case Kind::OptionalU16:
    case Kind::OptionalU32:
    case Kind::OptionalU64:
    case Kind::OptionalTexts:
    case Kind::OptionalRecord:
    case Kind::OptionalRecordList:
    case Kind::OptionalAnyJson:
    case Kind::OptionalHeaders:
        return true;
    default:
        return false;
    }
}

// A stable name of each kind, for descriptions of the table.
std::string_view kind_name(Kind);

// What a body gives back: the value of the call, or the error whose message rejects it.
using Body = CommandResult (*)(Arguments&);

// A body that waits (a request, a child, a timer, another sequence's work) is a
// coroutine, `Task<CommandResult> body(Arguments&)` (or Task<TextResult>), that reads
// top to bottom through base/async/task.h (completion_of, CO_TRY, with_deadline). The server
// starts it and settles the call from its end. The Arguments and the call they read
// are held by the server until then, so the task may read them at any step, also after
// a wait; what it hands to a completion that may outlive the task (one dropped at
// shutdown, or raced out by a deadline) it copies. A Task-mode body's task runs on a
// sequence of its own, where each wait ends.
using TaskBody = Task<CommandResult> (*)(Arguments&);

// The feature whose behaviour a command is. The numbers follow the program's feature
// list and are what the harness's description of the table shows.
enum class Owner : uint8_t {
    AppShell = 1, // the application shell and start-up
    Bridge = 3, // the command bridge itself
    AgentHost = 9, // the local agent and its hosting
    DeveloperTools = 10, // git, shell and SSH tools, the CLI installer
    Recordings = 11, // meeting capture and the recording vault
    FilesAndUpload = 12, // files and batch upload
    NetworkTrust = 13, // proxy and trusted certificates
    Appliances = 14, // appliance discovery, Bluetooth set-up, health probe
    Tunnel = 15, // the peer tunnel
    Signing = 16, // smart-card signing, the e-filing proxy, PDF export
    Updates = 17, // updates and release channels
    DesktopWidgets = 18, // widgets, shortcuts, tray and notifications
};

// One entry of the command table. Constant data.
struct CommandSpec {
    std::string_view name;
    std::span<Param const> params;
    Mode mode;
    Owner owner;

    bool has_json_params() const
    {
        for (auto const& param : params) {
            if (!is_injected(param.kind))
                return true;
        }
        return false;
    }
};

std::string_view mode_name(Mode);

// The parameters of a declaration, written as the tables write them. Parameters are
// listed in decoding order: the JSON keys first, then the values the call itself
// supplies. Decoding stops at the first failure, so this order decides which key a
// rejection names.
namespace params {

    constexpr Param text(std::string_view key) { return { key, Kind::Text }; }
    constexpr Param optional_text(std::string_view key) { return { key, Kind::OptionalText }; }
    constexpr Param boolean(std::string_view key) { return { key, Kind::Boolean }; }
    constexpr Param optional_boolean(std::string_view key) { return { key, Kind::OptionalBoolean }; }
    constexpr Param number(std::string_view key) { return { key, Kind::Number }; }
    constexpr Param byte(std::string_view key) { return { key, Kind::Byte }; }
    constexpr Param u32(std::string_view key) { return { key, Kind::U32 }; }
    constexpr Param u16(std::string_view key) { return { key, Kind::U16 }; }
    constexpr Param u64(std::string_view key) { return { key, Kind::U64 }; }
    constexpr Param optional_u16(std::string_view key) { return { key, Kind::OptionalU16 }; }
    constexpr Param optional_u32(std::string_view key) { return { key, Kind::OptionalU32 }; }
    constexpr Param optional_u64(std::string_view key) { return { key, Kind::OptionalU64 }; }
    constexpr Param texts(std::string_view key) { return { key, Kind::Texts }; }
    constexpr Param optional_texts(std::string_view key) { return { key, Kind::OptionalTexts }; }
    constexpr Param bytes(std::string_view key) { return { key, Kind::Bytes }; }
    constexpr Param text_map(std::string_view key) { return { key, Kind::TextMap }; }
    constexpr Param optional_headers(std::string_view key) { return { key, Kind::OptionalHeaders }; }
    constexpr Param record(std::string_view key, std::string_view type) { return { key, Kind::Record, type }; }
    constexpr Param optional_record(std::string_view key, std::string_view type)
    {
        return { key, Kind::OptionalRecord, type };
    }
    constexpr Param record_list(std::string_view key, std::string_view type) { return { key, Kind::RecordList, type }; }
    constexpr Param optional_record_list(std::string_view key, std::string_view type)
    {
        return { key, Kind::OptionalRecordList, type };
    }
    constexpr Param any_json(std::string_view key) { return { key, Kind::AnyJson }; }
    constexpr Param optional_any_json(std::string_view key) { return { key, Kind::OptionalAnyJson }; }
    constexpr Param channel(std::string_view key) { return { key, Kind::Channel }; }

    constexpr Param APP { "app", Kind::AppHandle };
    constexpr Param WINDOW { "window", Kind::CallingWindow };
    constexpr Param WEBVIEW { "webview", Kind::CallingWebview };
    constexpr Param WEBVIEW_WINDOW { "webview_window", Kind::CallingWebviewWindow };
    constexpr Param RAW_REQUEST { "request", Kind::RawRequest };

} // namespace params

// A body that may write its value as JSON text itself (file contents, query rows), or
// go on as a task (see TaskBody).
using AnyBody = std::function<detail::AnyResult(Arguments&)>;

// The lookups a declaration's record and managed-state parameters need; plug-in
// commands declare neither and pass none.
using RecordCheck = ErrorOr<void> (*)(Json const&);
using RecordLookup = RecordCheck (*)(std::string_view record_name);
using StateCheck = bool (*)(App&, std::string_view type_name);
struct DecodeChecks {
    RecordLookup records = nullptr;
    StateCheck states = nullptr;
};

// Serves a declared command: decodes the call's arguments in the declaration's order
// (the first failure rejects the call with the invalid-arguments text naming the
// command and the key), then runs `body` in the declaration's mode, caught and
// settled by serve(). The one way a command is served, the program's own and the
// plug-ins' alike. The declaration outlives the call.
void serve_declared(CommandSpec const&, InvokeCall&, DecodeChecks, AnyBody);

} // namespace zephrin::shell
