#include "shell/bridge_message.h"

#include "base/json/strict_json.h"

#include <fmt/format.h>
#include <new>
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
    auto read = json::parse_text_keeping_member(text, "args");
    if (!read)
        return make_error(std::move(read.error().message), ErrorKind::Protocol);
    if (!read->value.is_object())
        return make_error("not a JSON object", ErrorKind::Protocol);
    BridgeMessage message { std::move(read->value), nullptr, std::nullopt };
    if (read->kept)
        message.arguments
            = BridgeMessage::Span { static_cast<size_t>(read->kept->data() - text.data()), read->kept->size() };
    if (auto id = message.body.find("id"); id != message.body.end()) {
        // Anything else would be copied back into the answer as it came.
        if (!id->is_number() && !id->is_string())
            return make_error("\"id\" must be a number or a text", ErrorKind::InvalidInput);
        message.id = *id;
    }
    return message;
}

ArgumentsText BridgeMessage::take_arguments(std::string text) const
{
    VERIFY(arguments && arguments->offset + arguments->length <= text.size());
    return ArgumentsText { std::move(text), arguments->offset, arguments->length };
}

void BridgeMessage::restore_arguments(std::string_view text)
{
    if (!arguments)
        return;
    // Checked with the rest of the message: no member twice, within the limit.
    body["args"] = MUST(json::parse_text(text.substr(arguments->offset, arguments->length)));
    arguments.reset();
}

void read_arguments_value(Payload& payload)
{
    auto* arguments = std::get_if<ArgumentsText>(&payload);
    if (!arguments)
        return;
    // Checked whole when its message was read: no member twice, within the limit.
    Json value = MUST(json::parse_text(arguments->text()));
    payload = std::move(value);
}

std::optional<Json> id_of_too_deep_message(std::string_view text)
{
    if (json::nesting_depth(text, json::MAX_DEPTH) < json::MAX_DEPTH)
        return std::nullopt;
    return id_at_start_of_message(text);
}

std::optional<Json> id_at_start_of_message(std::string_view text)
{
    json::TextSource source(text);
    if (source.peek() != json::Shape::Object)
        return std::nullopt;
    std::optional<Json> id;
    // Stops after the first member whatever it is: what follows is the part that
    // cannot be read.
    (void)source.for_each_member([&](std::string_view key) {
        json::Shape shape = source.peek();
        Json value;
        if (key == "id" && (shape == json::Shape::Number || shape == json::Shape::String) && source.read_any(value))
            id = std::move(value);
        return false;
    });
    return id;
}

std::string not_enough_memory_text(size_t request_bytes)
{
    return fmt::format("not enough memory for this request ({} bytes)", request_bytes);
}

namespace {
    ErrorOr<PageMessage> read_whole_page_message(std::string_view envelope_text)
    {
        Json envelope = TRY(read_object(envelope_text));
        auto url = envelope.find("url");
        auto message = envelope.find("message");
        if (url == envelope.end() || !url->is_string() || message == envelope.end() || !message->is_string())
            return make_error("the envelope lacks \"url\" or \"message\"", ErrorKind::Protocol);
        std::string& text = message->get_ref<std::string&>();
        BridgeMessage inner = TRY(read_bridge_message(text));
        return PageMessage { std::move(url->get_ref<std::string&>()), std::move(inner), std::move(text) };
    }
} // namespace

ErrorOr<PageMessage> read_page_message(std::string_view envelope_text)
{
    // A message the process cannot hold while it reads it is refused like any other it
    // cannot read: the page gets its answer and the program runs on.
    try {
        return read_whole_page_message(envelope_text);
    } catch (std::bad_alloc const&) {
        return make_error(not_enough_memory_text(envelope_text.size()), ErrorKind::InvalidInput);
    }
}

std::optional<Json> id_of_too_deep_page_message(std::string_view envelope_text)
{
    auto envelope = read_object(envelope_text);
    if (!envelope)
        return std::nullopt;
    auto message = envelope->find("message");
    if (message == envelope->end() || !message->is_string())
        return std::nullopt;
    return id_of_too_deep_message(message->get_ref<std::string const&>());
}

} // namespace zephrin::shell
