/*
 * Reads typed values out of the JSON arguments of an invoke call and turns a bad argument into an
 * error that names the command and the key. The constructor keeps a pointer to the payload when it
 * is a JSON object, and the readers look their key up there through find. A required reader
 * reports an absent key through missing and a wrong type through invalid; the optional_ readers
 * first ask has, then hand over to their required counterpart or, for headers, do the checks
 * themselves. Reading changes nothing in the call, so keys may be read in any order and more than
 * once.
 */
#include "shell/argument_reader.h"

#include "base/json/strict_json.h"
#include "shell/messages.h"

#include <nlohmann/json.hpp>

namespace zephrin::shell {

namespace {

    std::string invalid_type(Json const& value, std::string_view expected)
    {
        return json::invalid_type_text(json::describe_value(value), expected);
    }

    // Cuts a plug-in command down to the part after its first bar: "plugin:store|get" gives "get".
    // A name without the "plugin:" prefix stays whole even if it holds a bar. The result is a view
    // into `command`, so it lives no longer than that text.
    std::string_view short_name(std::string_view command)
    {
        if (auto bar = command.find('|'); bar != std::string_view::npos && command.starts_with("plugin:"))
            return command.substr(bar + 1);
        return command;
    }

} // namespace

// Errors name the command in its short form; the other constructor takes the name to report from
// the caller.
ArgumentReader::ArgumentReader(InvokeCall const& call)
    : ArgumentReader(call, short_name(call.command))
{
}

ArgumentReader::ArgumentReader(InvokeCall const& call, std::string_view command)
    : m_call(call)
    , m_command(command)
{
    // m_object points into the caller's payload, so the call must outlive the reader and its
    // payload must stay in place. With a raw payload, or JSON that is no object, no pointer is set
    // here and lookups find nothing.
    if (auto const* json = std::get_if<Json>(&call.payload); json && json->is_object())
        m_object = json;
}

Error ArgumentReader::invalid(std::string_view key, std::string_view reason) const
{
    return Error::from(messages::invalid_arguments(m_command, key, reason), ErrorKind::InvalidInput);
}

// The missing-key text becomes the reason of an ordinary invalid-argument error, so both cases
// carry ErrorKind::InvalidInput.
Error ArgumentReader::missing(std::string_view key) const
{
    return invalid(key, messages::missing_key(m_command, key));
}

// Tells a raw payload apart from a missing key, which the readers alone would report. It looks
// only at the kind of payload: a JSON array passes here, and the key serves just for the error
// text.
ErrorOr<void> ArgumentReader::require_json(std::string_view key) const
{
    if (std::holds_alternative<RawPayload>(m_call.payload))
        return std::unexpected(invalid(key, messages::raw_payload_not_json()));
    return {};
}

// Returns a pointer into the payload, not a copy, or null when the key is absent. A key whose
// value is JSON null is found, so callers have to tell the two apart.
Json const* ArgumentReader::find(std::string_view key) const
{
    if (!m_object)
        return nullptr;
    auto found = m_object->find(key);
    return found == m_object->end() ? nullptr : &*found;
}

// Null counts as absent here. That is why the optional readers give an empty result for it, while
// text or boolean on the same value fails with a wrong type.
bool ArgumentReader::has(std::string_view key) const
{
    Json const* value = find(key);
    return value && !value->is_null();
}

ErrorOr<std::string> ArgumentReader::text(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    if (!value->is_string())
        return std::unexpected(invalid(key, invalid_type(*value, "a string")));
    return value->get<std::string>();
}

ErrorOr<std::optional<std::string>> ArgumentReader::optional_text(std::string_view key) const
{
    if (!has(key))
        return std::optional<std::string>();
    // The key is known to hold a non-null value by now, so the error that can still come back is
    // that of a wrong type; an optional argument of the wrong type is not ignored.
    return TRY(text(key));
}

ErrorOr<bool> ArgumentReader::boolean(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    if (!value->is_boolean())
        return std::unexpected(invalid(key, invalid_type(*value, "a boolean")));
    return value->get<bool>();
}

ErrorOr<std::optional<bool>> ArgumentReader::optional_boolean(std::string_view key) const
{
    if (!has(key))
        return std::optional<bool>();
    return TRY(boolean(key));
}

ErrorOr<double> ArgumentReader::number(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    // Integers pass as well as fractions: 3 is read as 3.0. Integers beyond 2^53 may lose
    // precision in the conversion.
    if (!value->is_number())
        return std::unexpected(invalid(key, invalid_type(*value, "f64")));
    return value->get<double>();
}

namespace {

    // The reason a value is no unsigned integer up to `max`; nothing when it is one.
    std::optional<std::string> unsigned_problem(Json const& value, uint64_t max, std::string_view expected)
    {
        // A value built in code rather than parsed may hold a non-negative number as signed.
        if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
            if (value.get<uint64_t>() > max)
                return json::invalid_value_text(json::describe_value(value), expected);
            return std::nullopt;
        }
        // A negative integer has the right type but a wrong value, whereas a fraction or a
        // non-number has the wrong type. With a max of 255, 256 and -1 give an invalid value, and
        // 1.5 and "7" an invalid type; 1.0 is refused too, since it is stored as a floating-point
        // number.
        if (value.is_number_integer())
            return json::invalid_value_text(json::describe_value(value), expected);
        return invalid_type(value, expected);
    }

} // namespace

ErrorOr<uint64_t> ArgumentReader::unsigned_integer(std::string_view key, uint64_t max, std::string_view expected) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    if (auto problem = unsigned_problem(*value, max, expected))
        return std::unexpected(invalid(key, *problem));
    // The check above has ruled out negative and fractional values, so this conversion cannot wrap
    // or round.
    return value->get<uint64_t>();
}

ErrorOr<std::optional<uint64_t>> ArgumentReader::optional_unsigned_integer(
    std::string_view key, uint64_t max, std::string_view expected) const
{
    if (!has(key))
        return std::optional<uint64_t>();
    return TRY(unsigned_integer(key, max, expected));
}

ErrorOr<std::vector<std::string>> ArgumentReader::texts(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    if (!value->is_array())
        return std::unexpected(invalid(key, invalid_type(*value, "a sequence")));
    std::vector<std::string> texts;
    texts.reserve(value->size());
    // One bad element, null included, fails the whole list, and the error describes that element
    // without its position.
    for (auto const& element : *value) {
        if (!element.is_string())
            return std::unexpected(invalid(key, invalid_type(element, "a string")));
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

ErrorOr<std::optional<std::vector<std::string>>> ArgumentReader::optional_texts(std::string_view key) const
{
    if (!has(key))
        return std::optional<std::vector<std::string>>();
    return TRY(texts(key));
}

ErrorOr<std::vector<uint8_t>> ArgumentReader::bytes(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    return bytes_value(key, *value);
}

// Takes the value directly and uses `key` only to label errors, so it also serves values that do
// not sit under that key in the arguments.
ErrorOr<std::vector<uint8_t>> ArgumentReader::bytes_value(std::string_view key, Json const& value) const
{
    if (!value.is_array())
        return std::unexpected(invalid(key, invalid_type(value, "a sequence")));
    std::vector<uint8_t> bytes;
    bytes.reserve(value.size());
    for (auto const& element : value) {
        if (auto problem = unsigned_problem(element, UINT8_MAX, "u8"))
            return std::unexpected(invalid(key, *problem));
        // unsigned_problem has bounded the element by UINT8_MAX, so the cast drops no bits; 256
        // has already been refused.
        bytes.push_back(static_cast<uint8_t>(element.get<uint64_t>()));
    }
    return bytes;
}

// Accepts an object of names to strings or an array of [name, value] pairs. An absent key, null
// and an empty object or array all give an empty list, so the caller cannot tell them apart. The
// result is a vector of pairs so that the array form can repeat a name and keep its order.
ErrorOr<std::vector<std::pair<std::string, std::string>>> ArgumentReader::optional_headers(std::string_view key) const
{
    std::vector<std::pair<std::string, std::string>> headers;
    Json const* found = find(key);
    if (!found || found->is_null())
        return headers;
    if (found->is_object()) {
        for (auto const& [name, value] : found->items()) {
            if (!value.is_string())
                return std::unexpected(invalid(key, "values must be strings"));
            headers.emplace_back(name, value.get<std::string>());
        }
        return headers;
    }
    if (found->is_array()) {
        for (auto const& pair : *found) {
            // The order of the tests matters: the elements may be indexed only once the pair is
            // known to be an array of exactly two.
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return std::unexpected(invalid(key, "expected [name, value] pairs"));
            headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
        return headers;
    }
    return std::unexpected(invalid(key, "expected a map of names to values"));
}

// Unlike optional_headers, this requires the key and refuses null. The result is sorted by name,
// not in the order of the payload.
ErrorOr<std::map<std::string, std::string>> ArgumentReader::text_map(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    if (!value->is_object())
        return std::unexpected(invalid(key, invalid_type(*value, "a map")));
    std::map<std::string, std::string> map;
    for (auto const& [name, text] : value->items()) {
        if (!text.is_string())
            return std::unexpected(invalid(key, invalid_type(text, "a string")));
        map.emplace(name, text.get<std::string>());
    }
    return map;
}

ErrorOr<Json> ArgumentReader::json(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    // Hands out a copy of whatever is there, null included; only an absent key fails.
    return *value;
}

ErrorOr<Channel> ArgumentReader::channel(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(missing(key));
    // The call itself decides whether the value refers to a channel; an empty answer is reported
    // as a wrong type.
    auto channel = m_call.channel_argument(*value);
    if (!channel)
        return std::unexpected(invalid(key, invalid_type(*value, "a channel reference")));
    return std::move(*channel);
}

} // namespace zephrin::shell
