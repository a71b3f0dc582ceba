/*
 * Puts the token listing and the card signing behind two named shell commands. Each handler reads
 * its arguments, calls the smart-card function and turns the result into JSON, all inside as_task,
 * so an exception thrown while arguments are read ends as a command error too.
 */
#include "core/smart_card/smart_card_commands.h"

#include "base/json/json_record.h"
#include "base/text/base64.h"
#include "core/smart_card/card_signing.h"
#include "core/smart_card/token_listing.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include <exception>
#include <nlohmann/json.hpp>

namespace zephrin::smart_card {

namespace {

    // A body that fails outside its own error paths (a module that throws, memory) is
    // reported the way a failed background task is.
    template<typename Body> shell::CommandResult as_task(Body body)
    {
        // Only exceptions derived from std::exception become an error result; others pass through
        // to the caller.
        try {
            return body();
        } catch (std::exception const& exception) {
            return make_error(std::string("error: ") + exception.what());
        }
    }

    shell::CommandResult signature_list_tokens(shell::Arguments& arguments)
    {
        return as_task([&]() -> shell::CommandResult {
            auto tokens = list_pkcs11_tokens(arguments.optional_text("extraModule"));
            return json::to_ordered_value(tokens);
        });
    }

    shell::CommandResult signature_sign(shell::Arguments& arguments)
    {
        // The return type is spelled out because the body leaves with two kinds of value: the
        // error TRY hands on, and the Base64 text of the signature.
        return as_task([&]() -> shell::CommandResult {
            auto signature = TRY(sign_with_card(arguments.text("module"), arguments.unsigned_integer("slot"),
                arguments.text("keyId"), arguments.text("pin"), arguments.text("data")));
            return OrderedJson(base64_encode(signature));
        });
    }

} // namespace

void bind_smart_card_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("signature_list_tokens", signature_list_tokens));
    MUST(dispatcher.bind("signature_sign", signature_sign));
}

} // namespace zephrin::smart_card
