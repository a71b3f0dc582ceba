#include "shell/serve.h"

#include "base/async/runtime.h"
#include "base/json/json_text.h"
#include "base/log.h"
#include "base/text/base64.h"
#include "base/text/unicode.h"
#include "shell/app.h"
#include "shell/bridge_message.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::shell {

JsonText Responder::quoted(std::string_view message)
{
    return { Json(message).dump(-1, ' ', false, Json::error_handler_t::replace) };
}

JsonText Responder::as_numbers(JsonText value)
{
    // Only the program's own commands write Base64 here.
    std::string bytes = MUST(base64_decode_checked(value.text));
    std::string text;
    text.reserve(4 * bytes.size() + 2);
    text.push_back('[');
    json::append_byte_numbers(text, bytes);
    // Every number is written with a comma after it.
    if (text.size() > 1)
        text.pop_back();
    text.push_back(']');
    return { std::move(text), std::move(value.give_back) };
}

void settle(Responder&& responder, TextResult result)
{
    if (result)
        std::move(responder).resolve(std::move(*result));
    else
        std::move(responder).reject(result.error().message);
}

TextResult answer_text(CommandResult result)
{
    if (!result)
        return std::unexpected(std::move(result.error()));
    std::string text;
    if (auto const* value = result->get_ptr<std::string const*>(); value && unicode::is_valid_utf8(*value)) {
        // A text, the common large answer, is quoted into a string of its final size:
        // written by the generic writer it would grow by doubling, holding most of it
        // twice on the way.
        text.reserve(value->size() + value->size() / 16 + 2);
        json::append_quoted(text, *value);
        return JsonText { std::move(text) };
    }
    try {
        text = result->dump();
    } catch (OrderedJson::exception const& exception) {
        // The value holds a text that is not UTF-8; the page is told so rather than
        // given a value with the bytes replaced.
        return make_error(exception.what());
    }
    return JsonText { std::move(text) };
}

void settle(Responder&& responder, CommandResult result)
{
    settle(std::move(responder), answer_text(std::move(result)));
}

void settle(InvokeCall& call, TextResult result) { settle(std::move(call.responder), std::move(result)); }

void settle(InvokeCall& call, CommandResult result) { settle(std::move(call.responder), std::move(result)); }

namespace {
    // What the call brought, for the text of a call an allocation failed for.
    size_t request_bytes_of(Payload const& payload)
    {
        if (auto bytes = detail::HeldCall::bytes_of_text(payload))
            return *bytes;
        try {
            return std::get<Json>(payload).dump().size();
        } catch (std::exception const&) {
            return 0;
        }
    }
} // namespace

std::optional<size_t> detail::HeldCall::bytes_of_text(Payload const& payload)
{
    if (auto const* text = std::get_if<ArgumentsText>(&payload))
        return text->length;
    if (auto const* raw = std::get_if<RawPayload>(&payload))
        return raw->body.size();
    return std::nullopt;
}

void settle_thrown(InvokeCall& call, std::exception_ptr thrown, std::optional<size_t> request_bytes)
{
    std::string message;
    try {
        std::rethrow_exception(thrown);
    } catch (std::bad_alloc const&) {
        // The call's memory goes with its frames: the call ends, the program runs on.
        message = not_enough_memory_text(request_bytes ? *request_bytes : request_bytes_of(call.payload));
        log::error("shell", "command {} failed: {}", call.command, message);
    } catch (std::exception const& exception) {
        log::error("shell", "command {} failed: {}", call.command, exception.what());
        message = exception.what();
    } catch (...) {
        log::error("shell", "command {} failed with an exception that is no std::exception", call.command);
        message = fmt::format("{} failed", call.command);
    }
    if (call.responder.pending())
        std::move(call.responder).reject(message);
}

namespace detail {

    namespace {
        void answer(std::shared_ptr<HeldCall> const& held, CommandResult result)
        {
            settle(held->call, std::move(result));
        }
        void answer(std::shared_ptr<HeldCall> const& held, TextResult result) { settle(held->call, std::move(result)); }
        // A body that goes on as a task: the call, held until then, is settled from its end.
        template<typename Result> void answer(std::shared_ptr<HeldCall> const& held, Task<Result> task)
        {
            std::move(task).start(
                [held](Result result) {
                    // Writing the answer may fail too (a large value that does not fit twice).
                    try {
                        settle(held->call, std::move(result));
                    } catch (...) {
                        settle_thrown(held->call, std::current_exception(), held->request_bytes);
                    }
                },
                [held](std::exception_ptr thrown) { settle_thrown(held->call, thrown, held->request_bytes); });
        }

        void run(std::shared_ptr<HeldCall> const& held, std::function<AnyResult(HeldCall&)> const& body)
        {
            try {
                std::visit([&](auto&& result) { answer(held, std::move(result)); }, body(*held));
            } catch (...) {
                settle_thrown(held->call, std::current_exception(), held->request_bytes);
            }
        }
    } // namespace

    void serve(Mode mode, std::shared_ptr<HeldCall> held, std::function<AnyResult(HeldCall&)> body)
    {
        if (mode == Mode::Sync)
            return run(held, body);
        Runtime& runtime = held->call.app->runtime();
        auto task = [held, body = std::move(body)] { run(held, body); };
        // A sequence of its own, where the waits of a task the body gives end.
        if (mode == Mode::Task)
            runtime.make_sequence().post(std::move(task));
        else
            (void)runtime.spawn_blocking(std::move(task));
    }

} // namespace detail

} // namespace zephrin::shell
