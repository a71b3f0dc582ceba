#pragma once

#include "base/json.h"
#include "shell/serve.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zephrin::bridge {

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
    U64,
    OptionalU16,
    OptionalU64,
    Texts,
    OptionalTexts,
    Bytes,
    TextMap,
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

// Where a body runs: the shell's modes (shell/serve.h).
using Mode = shell::Mode;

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
    case Kind::OptionalU64:
    case Kind::OptionalTexts:
    case Kind::OptionalRecord:
    case Kind::OptionalRecordList:
    case Kind::OptionalAnyJson:
        return true;
    default:
        return false;
    }
}

// A stable name of each kind, for descriptions of the table.
std::string_view kind_name(Kind);

// What a body gives back: the value of the call, or the error whose message rejects it.
using CommandResult = shell::CommandResult;
using Body = CommandResult (*)(Arguments&);

// What a body returns once it has taken the call's responder (Arguments::take_responder):
// the answer comes from the body's completion instead.
inline CommandResult const ANSWERED_LATER = CommandResult(OrderedJson());

// One entry of the command table. Constant data.
struct CommandSpec {
    std::string_view name;
    std::span<Param const> params;
    Mode mode;
    // The subsystem whose behaviour the command is (numbered as the program's feature list).
    uint8_t owner;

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

} // namespace zephrin::bridge
