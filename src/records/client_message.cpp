#include "records/client_message.h"

namespace zephrin::records {

namespace {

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

ErrorOr<ClientMessage> deserialize_client_message(Json const& message)
{
    if (!message.is_object())
        return make_error(
            json::invalid_type_text(json::describe_value(message), "internally tagged enum ClientMessage"));
    auto tag = message.find("type");
    if (tag == message.end())
        return make_error(json::missing_field_text("type"));
    if (!tag->is_string())
        return make_error(json::invalid_type_text(json::describe_value(*tag), "variant identifier"));
    auto const& name = tag->get_ref<std::string const&>();
    for (size_t i = 0; i < CLIENT_MESSAGE_TYPES.size(); ++i) {
        if (CLIENT_MESSAGE_TYPES[i] == name)
            return read_variant(i, message);
    }
    return make_error(json::unknown_variant_text(name, CLIENT_MESSAGE_TYPES));
}

} // namespace zephrin::records
