#include "core/court_filing/court_filing_commands.h"

#include "base/json_record.h"
#include "bridge/arguments.h"
#include "bridge/dispatcher.h"
#include "core/court_filing/pct_proxy.h"

#include <exception>
#include <nlohmann/json.hpp>

namespace zephrin::court_filing {

namespace {

    bridge::CommandResult pct_proxy_request(bridge::Arguments& arguments)
    {
        PctRequest request { arguments.text("module"), arguments.unsigned_integer("slot"), arguments.text("keyId"),
            arguments.text("certificate"), arguments.text("pin"), arguments.text("url"),
            arguments.optional_text("soapAction"), arguments.text("body") };
        try {
            auto response = TRY(forward_pct_request(request));
            return json::to_ordered_value(response);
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
