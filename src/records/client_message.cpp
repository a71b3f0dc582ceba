/*
 * Reads a client's JSON object into the variant alternative that its "type" names. The session and
 * the tag are recorded before the body is read, so a failure still leaves them for the reply.
 * Errors are returned in the body and not thrown from here.
 */
#include "records/client_message.h"

namespace zephrin::records {

namespace {

    // Turns a run-time index into a compile-time one by trying I = 0, 1, 2 and so on: "prompt" has
    // index 2 and matches at the third step. An index past the last alternative is a programming
    // error and ends in VERIFY_NOT_REACHED.
    template<size_t I = 0> ErrorOr<ClientMessage> read_variant(size_t index, Json const& message)
    {
        if constexpr (I < std::variant_size_v<ClientMessage>) {
            if (index == I) {
                using Alternative = std::variant_alternative_t<I, ClientMessage>;
                auto body = TRY(json::read_value<Alternative>(message));
                return ClientMessage(std::in_place_index<I>, std::move(body));
            }
            return read_variant<I + 1>(index, message);
        } else {
            VERIFY_NOT_REACHED();
        }
    }

} // namespace

ReceivedClientMessage read_client_message(Json const& message)
{
    auto text_member = [&](char const* key) -> std::string const* {
        if (!message.is_object())
            return nullptr;
        auto found = message.find(key);
        return found != message.end() && found->is_string() ? &found->get_ref<std::string const&>() : nullptr;
    };
    // The empty error only fills the place of the body; each return below comes after it was
    // replaced.
    ReceivedClientMessage received { {}, std::nullopt, {}, make_error("") };
    if (auto const* session_id = text_member("sessionId"))
        received.session_id = *session_id;
    if (!message.is_object()) {
        received.body = make_error(
            json::invalid_type_text(json::describe_value(message), "internally tagged enum ClientMessage"));
        return received;
    }
    auto tag = message.find("type");
    if (tag == message.end()) {
        received.body = make_error(json::missing_field_text("type"));
        return received;
    }
    if (!tag->is_string()) {
        received.body = make_error(json::invalid_type_text(json::describe_value(*tag), "variant identifier"));
        return received;
    }
    received.type = tag->get_ref<std::string const&>();
    // The position of the name is the variant index, so both lists must keep one order.
    for (size_t i = 0; i < CLIENT_MESSAGE_TYPES.size(); ++i) {
        if (CLIENT_MESSAGE_TYPES[i] == received.type) {
            received.tag = i;
            received.body = read_variant(i, message);
            return received;
        }
    }
    received.body = make_error(json::unknown_variant_text(received.type, CLIENT_MESSAGE_TYPES));
    return received;
}

ErrorOr<ClientMessage> deserialize_client_message(Json const& message) { return read_client_message(message).body; }

} // namespace zephrin::records
