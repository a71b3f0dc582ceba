#pragma once

#include "base/error.h"
#include "base/json.h"
#include "shell/invoke.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace zephrin::shell {

// What a command body gives back: its value, or the error that rejects the call. The
// rejection text is the error's message, unchanged. Bodies whose value is large
// (file contents, query rows) write it as JSON text themselves (`JsonText`).
using CommandResult = ErrorOr<OrderedJson>;
using TextResult = ErrorOr<JsonText>;

// Where a command body runs.
enum class Mode : uint8_t {
    // Inside the call that hands the command over (the UI thread for a page's call).
    Sync,
    // On the runtime's workers; the body must not block.
    Task,
    // On the runtime's blocking pool: for bodies that wait on files, children,
    // devices or databases.
    Blocking,
};

// Settles the call with the body's result: resolves with the value, or rejects with
// the error's message. A value that cannot be written as JSON (a text that is not
// UTF-8) rejects the call with the JSON writer's message instead. The one place
// where a call's answer is made from a result.
void settle(InvokeCall&, CommandResult);
void settle(InvokeCall&, TextResult);
// The same for a completion that kept only the call's responder.
void settle(Responder&&, CommandResult);
void settle(Responder&&, TextResult);
// A failure alone: `settle(call, make_error("..."))`.
inline void settle(InvokeCall& call, std::unexpected<Error> error) { settle(call, CommandResult(std::move(error))); }
inline void settle(Responder&& responder, std::unexpected<Error> error)
{
    settle(std::move(responder), CommandResult(std::move(error)));
}

// Rejects the call for an exception a body let escape, and logs it; used by the
// exception nets, so nothing thrown leaves a call unanswered or reaches the loop.
void settle_thrown(InvokeCall&, std::exception_ptr);

// Serves one command: runs `body(call)` in `mode`, catches whatever it throws, and
// settles the call with its result. The call is moved in; for Task and Blocking the
// body runs later and owns it then. `body` returns CommandResult or TextResult. Only
// the dispatchers call it (serve_declared, shell/command.h): a command's mode is part
// of its declaration.
template<typename Body> void serve(Mode mode, InvokeCall& call, Body body);

namespace detail {
    using AnyResult = std::variant<CommandResult, TextResult>;
    void serve(Mode, InvokeCall&, std::function<AnyResult(InvokeCall&)>);
}

template<typename Body> void serve(Mode mode, InvokeCall& call, Body body)
{
    detail::serve(
        mode, call, [body = std::move(body)](InvokeCall& call) mutable -> detail::AnyResult { return body(call); });
}

} // namespace zephrin::shell
