#include "shell/command.h"

#include "shell/arguments.h"

namespace zephrin::shell {

namespace {
    // The call and its decoded arguments, in one place the server holds until the call is
    // settled: the arguments refer into the call, and a body's task into both.
    struct DeclaredCall final : detail::HeldCall {
        DeclaredCall(CommandSpec const& definition, InvokeCall&& call)
            : HeldCall(std::move(call))
            , arguments(definition, this->call)
        {
        }
        Arguments arguments;
    };

    detail::AnyResult run_declared(detail::HeldCall& held, DecodeChecks checks, AnyBody const& body)
    {
        auto& arguments = static_cast<DeclaredCall&>(held).arguments;
        if (auto decoded = arguments.decode(checks.records, checks.states); !decoded)
            return CommandResult(std::unexpected(std::move(decoded.error())));
        return body(arguments);
    }
} // namespace

void serve_declared(CommandSpec const& definition, InvokeCall& call, DecodeChecks checks, AnyBody body)
{
    // A command without parameters reads nothing of the payload; let it go at once.
    if (definition.params.empty())
        call.payload = Json();
    auto held = std::make_shared<DeclaredCall>(definition, std::move(call));
    // A Sync body has run before serve() returns, so it is only borrowed: two references
    // fit in the function's own storage, where the body itself would be one more
    // allocation a call.
    if (definition.mode == Mode::Sync)
        return detail::serve(Mode::Sync, std::move(held),
            [&checks, &body](detail::HeldCall& held) { return run_declared(held, checks, body); });
    detail::serve(definition.mode, std::move(held),
        [checks, body = std::move(body)](detail::HeldCall& held) { return run_declared(held, checks, body); });
}

std::string_view kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Text:
        return "text";
    case Kind::OptionalText:
        return "optional_text";
    case Kind::Boolean:
        return "boolean";
    case Kind::OptionalBoolean:
        return "optional_boolean";
    case Kind::Number:
        return "number";
    case Kind::Byte:
        return "byte";
    case Kind::U32:
        return "u32";
    case Kind::U16:
        return "u16";
    case Kind::U64:
        return "u64";
    case Kind::OptionalU16:
        return "optional_u16";
    case Kind::OptionalU32:
        return "optional_u32";
    case Kind::OptionalU64:
        return "optional_u64";
    case Kind::Texts:
        return "texts";
    case Kind::OptionalTexts:
        return "optional_texts";
    case Kind::Bytes:
        return "bytes";
    case Kind::TextMap:
        return "text_map";
    case Kind::OptionalHeaders:
        return "optional_headers";
    case Kind::Record:
        return "record";
    case Kind::OptionalRecord:
        return "optional_record";
    case Kind::RecordList:
        return "record_list";
    case Kind::OptionalRecordList:
        return "optional_record_list";
    case Kind::AnyJson:
        return "any_json";
    case Kind::OptionalAnyJson:
        return "optional_any_json";
    case Kind::Channel:
        return "channel";
    case Kind::AppHandle:
        return "app_handle";
    case Kind::CallingWindow:
        return "calling_window";
    case Kind::CallingWebview:
        return "calling_webview";
    case Kind::CallingWebviewWindow:
        return "calling_webview_window";
    case Kind::ManagedState:
        return "managed_state";
    case Kind::RawRequest:
        return "raw_request";
    }
    return "unknown";
}

std::string_view mode_name(Mode mode)
{
    switch (mode) {
    case Mode::Sync:
        return "sync";
    case Mode::Task:
        return "task";
    case Mode::Blocking:
        return "blocking";
    }
    return "unknown";
}

} // namespace zephrin::shell
