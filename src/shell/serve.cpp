#include "shell/serve.h"

#include "base/json_text.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/unicode.h"
#include "shell/app.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::shell {

JsonText Responder::quoted(std::string_view message)
{
    return { Json(message).dump(-1, ' ', false, Json::error_handler_t::replace) };
}

void settle(Responder&& responder, TextResult result)
{
    if (result)
        std::move(responder).resolve(std::move(*result));
    else
        std::move(responder).reject(result.error().message);
}

void settle(Responder&& responder, CommandResult result)
{
    if (!result)
        return settle(std::move(responder), TextResult(std::unexpected(std::move(result.error()))));
    std::string text;
    if (auto const* value = result->get_ptr<std::string const*>(); value && unicode::is_valid_utf8(*value)) {
        // A text, the common large answer, is quoted into a string of its final size:
        // written by the generic writer it would grow by doubling, holding most of it
        // twice on the way.
        text.reserve(value->size() + value->size() / 16 + 2);
        json::append_quoted(text, *value);
        result = OrderedJson();
        return settle(std::move(responder), TextResult(JsonText { std::move(text) }));
    }
    try {
        text = result->dump();
    } catch (OrderedJson::exception const& exception) {
        // The value holds a text that is not UTF-8; the page is told so rather than
        // given a value with the bytes replaced.
        return settle(std::move(responder), TextResult(make_error(exception.what())));
    }
    settle(std::move(responder), TextResult(JsonText { std::move(text) }));
}

void settle(InvokeCall& call, TextResult result) { settle(std::move(call.responder), std::move(result)); }

void settle(InvokeCall& call, CommandResult result) { settle(std::move(call.responder), std::move(result)); }

void settle_thrown(InvokeCall& call, std::exception_ptr thrown)
{
    std::string message;
    try {
        std::rethrow_exception(thrown);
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
        void run(InvokeCall& call, std::function<AnyResult(InvokeCall&)> const& body)
        {
            try {
                std::visit([&](auto&& result) { settle(call, std::move(result)); }, body(call));
            } catch (...) {
                settle_thrown(call, std::current_exception());
            }
        }
    } // namespace

    void serve(Mode mode, InvokeCall& call, std::function<AnyResult(InvokeCall&)> body)
    {
        if (mode == Mode::Sync)
            return run(call, body);
        // The task owns the call from here; the caller keeps nothing of it.
        auto owned = std::make_shared<InvokeCall>(std::move(call));
        auto task = [owned, body = std::move(body)] { run(*owned, body); };
        Runtime& runtime = owned->app->runtime();
        if (mode == Mode::Task)
            runtime.spawn(std::move(task));
        else
            (void)runtime.spawn_blocking(std::move(task));
    }

} // namespace detail

} // namespace zephrin::shell
