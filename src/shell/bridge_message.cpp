#include "shell/bridge_message.h"

#include "base/strict_json.h"

#include <nlohmann/json.hpp>

namespace zephrin::shell {

namespace {

    ErrorOr<Json> read_object(std::string_view text)
    {
        auto value = json::parse_text(text, json::DuplicateMembers::Refuse);
        if (!value)
            return make_error(std::move(value.error().message), ErrorKind::Protocol);
        if (!value->is_object())
            return make_error("not a JSON object", ErrorKind::Protocol);
        return std::move(*value);
    }

} // namespace

ErrorOr<BridgeMessage> read_bridge_message(std::string_view text)
{
    BridgeMessage message { TRY(read_object(text)), nullptr };
    if (auto id = message.body.find("id"); id != message.body.end()) {
        // Anything else would be copied back into the answer as it came.
        if (!id->is_number() && !id->is_string())
            return make_error("\"id\" must be a number or a text", ErrorKind::InvalidInput);
        message.id = *id;
    }
    return message;
}

ErrorOr<PageMessage> read_page_message(std::string_view envelope_text)
{
    Json envelope = TRY(read_object(envelope_text));
    auto url = envelope.find("url");
    auto message = envelope.find("message");
    if (url == envelope.end() || !url->is_string() || message == envelope.end() || !message->is_string())
        return make_error("the envelope lacks \"url\" or \"message\"", ErrorKind::Protocol);
    BridgeMessage inner = TRY(read_bridge_message(message->get_ref<std::string const&>()));
    return PageMessage { std::move(url->get_ref<std::string&>()), std::move(inner) };
}

} // namespace zephrin::shell
