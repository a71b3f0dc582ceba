#pragma once

#include "base/async/task.h"
#include "base/error.h"
#include "base/json/json.h"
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
// A result as the text settle() writes of it, for a body that adds to the text.
TextResult answer_text(CommandResult);
// A failure alone: `settle(call, make_error("..."))`.
inline void settle(InvokeCall& call, std::unexpected<Error> error) { settle(call, CommandResult(std::move(error))); }
inline void settle(Responder&& responder, std::unexpected<Error> error)
{
    settle(std::move(responder), CommandResult(std::move(error)));
}

// Rejects the call for an exception a body let escape, and logs it; used by the
// exception nets, so nothing thrown leaves a call unanswered or reaches the loop. An
// allocation that failed is refused as not_enough_memory_text(shell/bridge_message.h) of
// `request_bytes`, the size of what the call brought (measured now when not given).
void settle_thrown(InvokeCall&, std::exception_ptr, std::optional<size_t> request_bytes = std::nullopt);

// Serves one command: runs `body(call)` in `mode`, catches whatever it throws, and
// settles the call with its result. The call is moved in and owned by the server from
// then on. `body` returns CommandResult or TextResult, or, for a body that waits,
// Task<CommandResult> or Task<TextResult>: the server starts the task where the body
// ran and settles the call when it ends; an exception that ends it goes to the same net
// as one a body throws (settle_thrown). A Task-mode body runs as the first task of a
// sequence of its own, where each of its task's waits then ends; in the other modes the
// task's code up to its first wait runs where the mode says (the blocking pool, the
// calling thread), and after a wait it goes on where the completion came. A task's frame
// that goes without ending (the runtime shut down under it) drops the call, which then
// rejects.
// Only the dispatchers call it (serve_declared, shell/command.h): a command's mode is
// part of its declaration.
template<typename Body> void serve(Mode mode, InvokeCall& call, Body body);

namespace detail {
    using AnyResult = std::variant<CommandResult, TextResult, Task<CommandResult>, Task<TextResult>>;

    // A call in the server's hands, with whatever its body reads from it. The server
    // holds it until the call is settled, which for a body's task is when the task
    // ends: a task may keep references into it (the decoded arguments) across its waits.
    struct HeldCall {
        explicit HeldCall(InvokeCall&& call_)
            : call(std::move(call_))
            , request_bytes(bytes_of_text(call.payload))
        {
        }
        virtual ~HeldCall() = default;
        HeldCall(HeldCall const&) = delete;
        HeldCall& operator=(HeldCall const&) = delete;

        InvokeCall call;
        // The size of the arguments' text or raw body, taken before the body reads them
        // out, for the refusal of a call an allocation failed for; none for a payload
        // that came as a value.
        std::optional<size_t> request_bytes;

        static std::optional<size_t> bytes_of_text(Payload const&);
    };

    void serve(Mode, std::shared_ptr<HeldCall>, std::function<AnyResult(HeldCall&)>);
}

template<typename Body> void serve(Mode mode, InvokeCall& call, Body body)
{
    detail::serve(mode, std::make_shared<detail::HeldCall>(std::move(call)),
        [body = std::move(body)](detail::HeldCall& held) mutable -> detail::AnyResult { return body(held.call); });
}

} // namespace zephrin::shell
