/*
 * Turns the JSON payload of a command call into typed values, one for each parameter the command's
 * definition lists. decode() takes the parameters in order, stores what decode_one() returns in
 * m_values at the same index and stops at the first failure. The getters find a value by its key
 * and demand the type it was decoded to, so they belong after a successful decode(). Bad input
 * comes back as an error text, while a wrong key or type in a getter is a programming mistake and
 * ends in a VERIFY. Absent optional values and injected parameters are held as std::monostate.
 */
#include "bridge/arguments.h"

#include "base/strict_json.h"
#include "shell/messages.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::bridge {

namespace {

    // The JSON reader's texts, so a wrong argument reads like a wrong record field.
    std::string invalid_type(Json const& value, std::string_view expected)
    {
        return json::invalid_type_text(json::describe_value(value), expected);
    }

    // Tells two failures apart: an integer out of range is an invalid value, anything else an
    // invalid type. For a u8, 256 and -1 are invalid values, while 1.5 and "1" are invalid types.
    std::expected<uint64_t, std::string> read_unsigned(Json const& value, uint64_t max, std::string_view expected)
    {
        // A value built in code rather than parsed may hold a non-negative number as signed.
        if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
            uint64_t number = value.get<uint64_t>();
            if (number > max)
                return std::unexpected(json::invalid_value_text(json::describe_value(value), expected));
            return number;
        }
        // Only negative integers are left at this point, as the branch above returned for the
        // others.
        if (value.is_number_integer())
            return std::unexpected(json::invalid_value_text(json::describe_value(value), expected));
        return std::unexpected(invalid_type(value, expected));
    }

    // One element that is not a string refuses the whole list, and the error describes that
    // element. An empty array is a valid empty list.
    std::expected<std::vector<std::string>, std::string> read_texts(Json const& value)
    {
        if (!value.is_array())
            return std::unexpected(invalid_type(value, "a sequence"));
        std::vector<std::string> texts;
        texts.reserve(value.size());
        for (auto const& element : value) {
            if (!element.is_string())
                return std::unexpected(invalid_type(element, "a string"));
            texts.push_back(element.get<std::string>());
        }
        return texts;
    }

    // Passes an error on and otherwise wraps the result in the variant, whose alternative follows
    // from T. read_unsigned() gives uint64_t for each width, so a u8 or u16 parameter is also read
    // back as uint64_t.
    template<typename T> std::expected<Arguments::Value, std::string> as_value(std::expected<T, std::string> read)
    {
        if (!read)
            return std::unexpected(std::move(read.error()));
        return Arguments::Value { std::move(*read) };
    }

} // namespace

std::expected<void, std::string> Arguments::decode(RecordLookup records, StateCheck states)
{
    // Comes before the loop, which uses the parameter's position as an index into m_values.
    if (m_definition.params.size() > MAX_PARAMS)
        return std::unexpected(fmt::format("command {} has too many parameters", m_definition.name));

    // Stays null for JSON that is not an object: optional parameters then decode as absent and
    // required ones fail with a missing key.
    Json const* object = nullptr;
    bool raw = std::holds_alternative<shell::RawPayload>(m_call.payload);
    if (auto const* json = std::get_if<Json>(&m_call.payload); json && json->is_object())
        object = json;

    for (size_t i = 0; i < m_definition.params.size(); ++i) {
        Param const& param = m_definition.params[i];
        // A raw payload is held to more than JSON of the wrong shape: even an optional parameter
        // is refused, and only injected ones pass.
        if (raw && !is_injected(param.kind))
            return std::unexpected(shell::messages::invalid_arguments(
                m_definition.name, param.key, shell::messages::raw_payload_not_json()));
        auto value = decode_one(param, object, records, states);
        if (!value)
            return std::unexpected(shell::messages::invalid_arguments(m_definition.name, param.key, value.error()));
        m_values[i] = std::move(*value);
    }
    return {};
}

// The tests run from the outside in: injected, missing, null, then the kind. The switch therefore
// sees a null only for required kinds, where it is checked like other values.
std::expected<Arguments::Value, std::string> Arguments::decode_one(
    Param const& param, Json const* object, RecordLookup records, StateCheck states)
{
    if (is_injected(param.kind)) {
        // An injected parameter is not looked up in the payload, so nothing is stored for it. A
        // managed state is still checked here, and it counts as missing when there is no check to
        // ask, the call has no app or the check denies it.
        if (param.kind == Kind::ManagedState && !(states && m_call.app && states(*m_call.app, param.type)))
            return std::unexpected(shell::messages::missing_state(param.type));
        return Value {};
    }

    Json const* found = nullptr;
    if (object) {
        if (auto it = object->find(param.key); it != object->end())
            found = &*it;
    }
    if (!found) {
        if (is_optional(param.kind))
            return Value {};
        return std::unexpected(shell::messages::missing_key(param.key));
    }
    Json const& value = *found;
    // For an optional parameter null is the same as a missing key. AnyJson keeps it as a value, so
    // present() is true there.
    if (value.is_null()) {
        if (is_optional(param.kind))
            return Value {};
        if (param.kind == Kind::AnyJson)
            return Value { Json() };
    }

    switch (param.kind) {
    case Kind::Text:
    case Kind::OptionalText:
        if (!value.is_string())
            return std::unexpected(invalid_type(value, "a string"));
        return Value { value.get<std::string>() };
    case Kind::Boolean:
    case Kind::OptionalBoolean:
        if (!value.is_boolean())
            return std::unexpected(invalid_type(value, "a boolean"));
        return Value { value.get<bool>() };
    // Integers are accepted as well: 3 is stored as 3.0.
    case Kind::Number:
        if (!value.is_number())
            return std::unexpected(invalid_type(value, "f64"));
        return Value { value.get<double>() };
    case Kind::Byte:
        return as_value(read_unsigned(value, UINT8_MAX, "u8"));
    case Kind::U32:
        return as_value(read_unsigned(value, UINT32_MAX, "u32"));
    case Kind::U64:
    case Kind::OptionalU64:
        return as_value(read_unsigned(value, UINT64_MAX, "u64"));
    case Kind::OptionalU16:
        return as_value(read_unsigned(value, UINT16_MAX, "u16"));
    case Kind::Texts:
    case Kind::OptionalTexts:
        return as_value(read_texts(value));
    // Expects an array of numbers, each held to the u8 range: [0, 255] gives two bytes, while [0,
    // 256] refuses the whole parameter.
    case Kind::Bytes: {
        if (!value.is_array())
            return std::unexpected(invalid_type(value, "a sequence"));
        std::vector<uint8_t> bytes;
        bytes.reserve(value.size());
        for (auto const& element : value) {
            auto byte = read_unsigned(element, UINT8_MAX, "u8");
            if (!byte)
                return std::unexpected(byte.error());
            bytes.push_back(static_cast<uint8_t>(*byte));
        }
        return Value { std::move(bytes) };
    }
    case Kind::TextMap: {
        if (!value.is_object())
            return std::unexpected(invalid_type(value, "a map"));
        TextMap map;
        for (auto const& [name, text] : value.items()) {
            if (!text.is_string())
                return std::unexpected(invalid_type(text, "a string"));
            map.emplace(name, text.get<std::string>());
        }
        return Value { std::move(map) };
    }
    // The reader found by type name only checks the JSON; what is stored is the JSON itself, read
    // back through json(). A list has each element checked, so an empty one passes.
    case Kind::Record:
    case Kind::OptionalRecord:
    case Kind::RecordList:
    case Kind::OptionalRecordList: {
        RecordCheck check = records ? records(param.type) : nullptr;
        if (!check)
            return std::unexpected(fmt::format("no reader for the record {}", param.type));
        if (param.kind == Kind::Record || param.kind == Kind::OptionalRecord) {
            if (auto valid = check(value); !valid)
                return std::unexpected(std::move(valid.error()));
            return Value { value };
        }
        if (!value.is_array())
            return std::unexpected(invalid_type(value, "a sequence"));
        for (auto const& element : value) {
            if (auto valid = check(element); !valid)
                return std::unexpected(std::move(valid.error()));
        }
        return Value { value };
    }
    case Kind::AnyJson:
    case Kind::OptionalAnyJson:
        return Value { value };
    // The call resolves the reference, and an empty result is reported as a wrong type.
    case Kind::Channel: {
        auto channel = m_call.channel_argument(value);
        if (!channel)
            return std::unexpected(invalid_type(value, "a channel reference"));
        return Value { std::move(*channel) };
    }
    // Injected kinds returned before the switch, so a kind that gets here has no case, and it is
    // refused rather than stored as absent.
    default:
        break;
    }
    return std::unexpected("unsupported parameter kind");
}

// The position in the definition links a key to its value. A key the definition does not list is a
// mistake in the calling code.
Arguments::Value const& Arguments::value(std::string_view key) const
{
    for (size_t i = 0; i < m_definition.params.size(); ++i) {
        if (m_definition.params[i].key == key)
            return m_values[i];
    }
    VERIFY_NOT_REACHED();
}

// Gives a reference into the variant, valid only while the stored value stays in place. An absent
// optional value fails here too, so it needs maybe() or a present() test first.
template<typename T> static T const& must_hold(Arguments::Value const& value)
{
    auto const* held = std::get_if<T>(&value);
    VERIFY(held);
    return *held;
}

// Only std::monostate reads as absent; a value of another type still fails in must_hold(). The
// result is a copy, unlike the references of the required getters.
template<typename T> static std::optional<T> maybe(Arguments::Value const& value)
{
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    return must_hold<T>(value);
}

std::string const& Arguments::text(std::string_view key) const { return must_hold<std::string>(value(key)); }
std::optional<std::string> Arguments::optional_text(std::string_view key) const
{
    return maybe<std::string>(value(key));
}
bool Arguments::boolean(std::string_view key) const { return must_hold<bool>(value(key)); }
std::optional<bool> Arguments::optional_boolean(std::string_view key) const { return maybe<bool>(value(key)); }
double Arguments::number(std::string_view key) const { return must_hold<double>(value(key)); }
uint64_t Arguments::unsigned_integer(std::string_view key) const { return must_hold<uint64_t>(value(key)); }
std::optional<uint64_t> Arguments::optional_unsigned_integer(std::string_view key) const
{
    return maybe<uint64_t>(value(key));
}
std::vector<std::string> const& Arguments::texts(std::string_view key) const
{
    return must_hold<std::vector<std::string>>(value(key));
}
std::optional<std::vector<std::string>> Arguments::optional_texts(std::string_view key) const
{
    return maybe<std::vector<std::string>>(value(key));
}
std::vector<uint8_t> const& Arguments::bytes(std::string_view key) const
{
    return must_hold<std::vector<uint8_t>>(value(key));
}
Arguments::TextMap const& Arguments::text_map(std::string_view key) const { return must_hold<TextMap>(value(key)); }

Json const& Arguments::json(std::string_view key) const
{
    // Stands in for an absent value. It is static because the function returns a reference, which
    // a local would leave dangling.
    static Json const null_value;
    auto const& held = value(key);
    if (std::holds_alternative<std::monostate>(held))
        return null_value;
    return must_hold<Json>(held);
}

// False for an injected parameter as well, since decode_one() stores nothing for it.
bool Arguments::present(std::string_view key) const { return !std::holds_alternative<std::monostate>(value(key)); }

shell::Channel const& Arguments::channel(std::string_view key) const { return must_hold<shell::Channel>(value(key)); }

} // namespace zephrin::bridge
