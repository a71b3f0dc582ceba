/*
 * Serves the court-filing request command: it gathers the command's arguments into one request,
 * starts the exchange on the app's runtime and suspends until the completion callback delivers the
 * response. Binding registers the handler with the command set, and each call keeps its state in
 * its own coroutine.
 */
#include "core/court_filing/court_filing_commands.h"

#include "base/async/task.h"
#include "base/json/json_record.h"
#include "core/court_filing/pct_proxy.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/serve.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zephrin::court_filing {

namespace {

    // The body only starts the exchange: the answer comes from its completion, so no
    // thread waits while the court's server is slow.
    Task<shell::CommandResult> pct_proxy_request(shell::Arguments& arguments)
    {
        using Response = ErrorOr<records::PctProxyResponse>;
        // Stays empty only when something threw before an answer arrived. That is how the code
        // after the try tells an exception, reported with a prefix, from an error the exchange
        // returned, which passes on unchanged.
        std::optional<Response> response;
        std::string broke;
        try {
            // Filled by position: several values come from the same text() call, so a swapped pair
            // could go unnoticed by the compiler.
            PctRequest request { arguments.text("module"), arguments.unsigned_integer("slot"), arguments.text("keyId"),
                arguments.text("certificate"), arguments.text("pin"), arguments.text("url"),
                arguments.optional_text("soapAction"), arguments.text("body") };
            auto& runtime = arguments.app().runtime();
            response = co_await completion_of<Response>([&](std::function<void(Response)> done) {
                forward_pct_request(runtime, std::move(request), {}, runtime.make_sequence(), std::move(done));
            });
        } catch (std::exception const& exception) {
            broke = exception.what();
        }
        // Reported the way a failed background task is.
        if (!response)
            co_return make_error(std::string("error: ") + broke);
        auto answer = CO_TRY(std::move(*response));
        co_return json::to_ordered_value(answer);
    }

} // namespace

void bind_court_filing_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("pct_proxy_request", pct_proxy_request));
}

} // namespace zephrin::court_filing
