#include "core/court_filing/court_filing_commands.h"

#include "base/json_record.h"
#include "bridge/dispatcher.h"
#include "core/court_filing/pct_proxy.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/serve.h"

#include <exception>
#include <nlohmann/json.hpp>

namespace zephrin::court_filing {

namespace {

    // The body only starts the exchange: the answer comes from its completion, so no
    // thread waits while the court's server is slow.
    bridge::CommandResult pct_proxy_request(bridge::Arguments& arguments)
    {
        try {
            PctRequest request { arguments.text("module"), arguments.unsigned_integer("slot"), arguments.text("keyId"),
                arguments.text("certificate"), arguments.text("pin"), arguments.text("url"),
                arguments.optional_text("soapAction"), arguments.text("body") };
            auto& runtime = arguments.app().runtime();
            forward_pct_request(runtime, std::move(request), {}, runtime.make_sequence(),
                [responder = std::make_shared<shell::Responder>(arguments.take_responder())](
                    ErrorOr<records::PctProxyResponse> response) {
                    if (!response)
                        return shell::settle(std::move(*responder), std::unexpected(std::move(response.error())));
                    shell::settle(std::move(*responder), bridge::CommandResult(json::to_ordered_value(*response)));
                });
            return bridge::ANSWERED_LATER;
        } catch (std::exception const& exception) {
            // Reported the way a failed background task is.
            return make_error(std::string("error: ") + exception.what());
        }
    }

} // namespace

void bind_court_filing_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("pct_proxy_request", pct_proxy_request));
}

} // namespace zephrin::court_filing
