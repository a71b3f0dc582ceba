/*
 * Turns the payload of one call into a fixed array of typed values, one per parameter of the
 * command, which the command body then reads by key. decode() first tries a short path for calls
 * made only of plain texts. Failing that, it brings a text or raw payload into JSON form and runs
 * each parameter through decode_one(), which leaves most refusals to ArgumentReader. The getters
 * only look up what decode() stored, so they have meaning after it has succeeded. Any-JSON
 * arguments may stay as views into the message text held in m_text, so that text must outlive
 * them, and let_text_go() ends both together.
 */
#include "shell/arguments.h"

#include "base/json/strict_json.h"
#include "base/text/percent.h"
#include "shell/argument_reader.h"
#include "shell/messages.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::shell {

namespace {

    // Passes a refusal on unchanged and otherwise stores the result under its own type, so the
    // variant alternative is fixed by what the reader method returns.
    template<typename T> ErrorOr<Arguments::Value> as_value(ErrorOr<T> read)
    {
        if (!read)
            return std::unexpected(std::move(read.error()));
        return Arguments::Value { std::move(*read) };
    }

    // The more specialised overload, chosen for optional reads: an empty optional becomes
    // std::monostate, the one mark of absence that maybe() and present() test for.
    template<typename T> ErrorOr<Arguments::Value> as_value(ErrorOr<std::optional<T>> read)
    {
        if (!read)
            return std::unexpected(std::move(read.error()));
        if (!*read)
            return Arguments::Value {};
        return Arguments::Value { std::move(**read) };
    }

} // namespace

// Meant to run once per call, since it moves values out of the payload as it goes. After a failure
// the payload may already be partly emptied and the later values are unset, so only the error is
// of use.
ErrorOr<void> Arguments::decode(RecordLookup records, StateCheck states)
{
    // m_values and the array in decode_plain_texts() have MAX_PARAMS slots and are indexed by
    // parameter position, so this check must come before either is touched.
    if (m_definition.params.size() > MAX_PARAMS)
        return make_error(fmt::format("command {} has too many parameters", m_definition.name));

    // Must come before read_named_members(), which moves the text out of the payload. When it
    // returns false the payload is as it was, and the general way starts from the same input.
    if (decode_plain_texts())
        return {};
    read_named_members();
    read_header_arguments();
    // A raw call is read through the call built from its headers. The reader borrows whichever
    // call is chosen, so both must stay in place during the loop.
    shell::ArgumentReader reader(m_header_call ? *m_header_call : m_call, m_definition.name);
    for (size_t i = 0; i < m_definition.params.size(); ++i)
        m_values[i] = TRY(decode_one(m_definition.params[i], reader, records, states));
    // The body reads its arguments from here on; whatever of the call's value is left
    // (keys no parameter names) goes now rather than when the call is answered, and so
    // does their text unless an argument still reads from it.
    if (auto* payload = std::get_if<Json>(&m_call.payload))
        *payload = Json();
    // These views point into m_text, so they are dropped before it may be reset. The JsonArgument
    // values hold views of their own, which is why the text stays while there is one.
    m_kept_texts.clear();
    bool text_read_later
        = std::ranges::any_of(m_values, [](Value const& value) { return std::holds_alternative<JsonArgument>(value); });
    if (!text_read_later)
        m_text.reset();
    return {};
}

bool Arguments::decode_plain_texts()
{
    // The common call: its parameters are texts (and values the call itself supplies),
    // each given as a text without escapes. Those are the bytes between the quotes, so
    // they are taken straight from the message; anything else (a missing text, another
    // value, an escape) is decoded the general way below, which gives every refusal.
    auto* text = std::get_if<shell::ArgumentsText>(&m_call.payload);
    if (!text)
        return false;
    // ManagedState is left out although the call supplies it, because decode_one() has to check
    // that the state exists and can refuse the call.
    auto plain = [](Param const& param) {
        return param.kind == Kind::Text || param.kind == Kind::OptionalText
            || (is_injected(param.kind) && param.kind != Kind::ManagedState);
    };
    if (!std::ranges::all_of(m_definition.params, plain))
        return false;
    // Views are gathered here first and m_values is written only once the whole object has passed,
    // so a false return partway leaves no half-decoded arguments.
    std::array<std::optional<std::string_view>, MAX_PARAMS> given;
    std::string_view const members = text->text();
    json::TextSource source(members);
    if (source.peek() != json::Shape::Object)
        return false;
    bool const read = source.for_each_member([&](std::string_view key) {
        auto param = std::ranges::find_if(m_definition.params, [&](Param const& p) { return p.key == key; });
        (void)source.peek();
        // The offset has to be that of the value's first byte, as the slice taken from here is
        // tested for its opening quote.
        size_t const begin = source.offset();
        if (!source.skip())
            return false;
        // Keys that no parameter names are skipped, and so is a key naming an injected parameter:
        // a page cannot supply a value for one by sending its key.
        if (param == m_definition.params.end() || is_injected(param->kind))
            return true;
        // The message was checked whole when it was read: a text without a backslash is
        // the bytes between its quotes.
        std::string_view value_text = members.substr(begin, source.offset() - begin);
        // For example "abc" with its quotes is 5 bytes and yields the 3 from position 1. A null, a
        // number or a text with a backslash gives up the short path, even for an optional
        // parameter.
        if (value_text.size() < 2 || value_text.front() != '"' || value_text.find('\\') != std::string_view::npos)
            return false;
        given[static_cast<size_t>(param - m_definition.params.begin())] = value_text.substr(1, value_text.size() - 2);
        return true;
    });
    if (!read)
        return false;
    // An optional text that was not sent does not stop the short path; its slot keeps
    // std::monostate and reads as absent.
    for (size_t i = 0; i < m_definition.params.size(); ++i) {
        if (m_definition.params[i].kind == Kind::Text && !given[i])
            return false;
    }
    for (size_t i = 0; i < m_definition.params.size(); ++i) {
        // Copied into a string of its own, because the view points into the message text, which
        // goes when the payload is replaced below.
        if (given[i])
            m_values[i] = std::string(*given[i]);
    }
    // As after the general way: nothing of the call's value is held while the body runs.
    m_call.payload = Json();
    return true;
}

// Rebuilds a text payload as a JSON object holding just the members that parameters name, so that
// the reader and movable() work as they do for a call that arrived as JSON. Other payloads are
// left alone.
void Arguments::read_named_members()
{
    auto* text = std::get_if<shell::ArgumentsText>(&m_call.payload);
    if (!text)
        return;
    // Moved to its final place before it is split into members, since the views kept below must
    // point into m_text and not into the payload, which is replaced at the end.
    m_text = std::move(*text);
    Json object = Json::object();
    for (auto& [key, value_text] : json::member_texts(m_text->text())) {
        auto param = std::ranges::find_if(m_definition.params, [&](Param const& p) { return p.key == key; });
        if (param == m_definition.params.end() || is_injected(param->kind))
            continue;
        // Such a member is not put into the object, so the reader would call it absent;
        // decode_one() therefore asks kept_text() before it asks the reader.
        if (param->kind == Kind::AnyJson || param->kind == Kind::OptionalAnyJson) {
            m_kept_texts.emplace_back(std::move(key), value_text);
            continue;
        }
        // The message was checked whole when it was read: no member twice, within the limit.
        // A text without escapes, the common argument, is its bytes between the quotes.
        if (value_text.size() >= 2 && value_text.front() == '"' && value_text.find('\\') == std::string_view::npos)
            object[std::move(key)] = std::string(value_text.substr(1, value_text.size() - 2));
        else
            object[std::move(key)] = MUST(json::parse_text(value_text));
    }
    m_call.payload = std::move(object);
}

void Arguments::read_header_arguments()
{
    // Without a RawRequest parameter no header call is made, and a raw payload is then refused by
    // require_json() at the first parameter that is not injected.
    auto const* raw = std::get_if<shell::RawPayload>(&m_call.payload);
    if (!raw || std::ranges::none_of(m_definition.params, [](Param const& p) { return p.kind == Kind::RawRequest; }))
        return;
    Json object = Json::object();
    for (Param const& param : m_definition.params) {
        if (is_injected(param.kind))
            continue;
        auto header = raw->headers.find(std::string(param.key));
        if (header == raw->headers.end())
            continue;
        std::string value = percent_decode(header->second);
        // The parameter's kind decides how a header is read: a value of 5 stays the text "5" for a
        // text parameter and becomes the number 5 for a numeric one.
        if (param.kind == Kind::Text || param.kind == Kind::OptionalText) {
            object[std::string(param.key)] = std::move(value);
            continue;
        }
        // Headers come from the page: read with the nesting limit.
        if (auto parsed = json::parse_text(value))
            object[std::string(param.key)] = std::move(*parsed);
    }
    // A separate call is built so that the raw bytes stay in m_call, where raw_request() finds
    // them for the body.
    m_header_call.emplace();
    m_header_call->command = m_call.command;
    m_header_call->payload = std::move(object);
}

std::optional<std::string_view> Arguments::kept_text(std::string_view key) const
{
    for (auto const& [name, text] : m_kept_texts) {
        if (name == key)
            return text;
    }
    return std::nullopt;
}

// Looks only in m_call, not in the header call, so for a raw request it gives null and the values
// come through the reader. What is moved from the result is gone from the payload.
Json* Arguments::movable(std::string_view key)
{
    auto* payload = std::get_if<Json>(&m_call.payload);
    if (!payload || !payload->is_object())
        return nullptr;
    auto found = payload->find(key);
    return found == payload->end() ? nullptr : &*found;
}

ErrorOr<Arguments::Value> Arguments::decode_one(
    Param const& param, shell::ArgumentReader const& reader, RecordLookup records, StateCheck states)
{
    // Injected parameters are settled before the payload's form is checked, so a command that has
    // no others accepts raw bytes too. Their slot stays std::monostate, as the body gets them from
    // the call itself.
    if (is_injected(param.kind)) {
        // With no state check given, or no app on the call, the state counts as missing and the
        // call is refused.
        if (param.kind == Kind::ManagedState && !(states && m_call.app && states(*m_call.app, param.type)))
            return std::unexpected(reader.invalid(param.key, shell::messages::missing_state(param.type)));
        return Value {};
    }
    TRY(reader.require_json(param.key));

    std::string_view key = param.key;
    // A text or JSON value is moved out of the call's value rather than copied, so a
    // large argument is held once while the body runs. The reader still gives every
    // refusal and its text.
    auto move_text = [&]() -> ErrorOr<Value> {
        // A missing key, a null or a value of another type falls through to the reader, which
        // words the refusal.
        if (Json* value = movable(key); value && value->is_string())
            return Value { std::move(value->get_ref<std::string&>()) };
        return as_value(reader.text(key));
    };
    auto move_json = [&]() -> ErrorOr<Json> {
        if (Json* value = movable(key))
            return std::move(*value);
        return reader.json(key);
    };
    switch (param.kind) {
    case Kind::Text:
        return move_text();
    case Kind::OptionalText:
        // has() is false for null as well as for an absent key, so null reads as absent here;
        // move_text() alone would refuse it.
        if (!reader.has(key))
            return Value {};
        return move_text();
    case Kind::Boolean:
        return as_value(reader.boolean(key));
    case Kind::OptionalBoolean:
        return as_value(reader.optional_boolean(key));
    case Kind::Number:
        return as_value(reader.number(key));
    case Kind::Byte:
        // The limit is inclusive: 255 passes and 256 is refused with "u8" as the expected type.
        // All integer widths are stored as uint64_t, so one getter serves them.
        return as_value(reader.unsigned_integer(key, UINT8_MAX, "u8"));
    case Kind::U16:
        return as_value(reader.unsigned_integer(key, UINT16_MAX, "u16"));
    case Kind::U32:
        return as_value(reader.unsigned_integer(key, UINT32_MAX, "u32"));
    case Kind::U64:
        return as_value(reader.unsigned_integer(key));
    case Kind::OptionalU64:
        return as_value(reader.optional_unsigned_integer(key));
    case Kind::OptionalU16:
        return as_value(reader.optional_unsigned_integer(key, UINT16_MAX, "u16"));
    case Kind::OptionalU32:
        return as_value(reader.optional_unsigned_integer(key, UINT32_MAX, "u32"));
    case Kind::Texts:
        return as_value(reader.texts(key));
    case Kind::OptionalTexts:
        return as_value(reader.optional_texts(key));
    case Kind::Bytes:
        return as_value(reader.bytes(key));
    case Kind::TextMap:
        return as_value(reader.text_map(key));
    case Kind::OptionalHeaders:
        return as_value(reader.optional_headers(key));
    case Kind::AnyJson:
        if (auto text = kept_text(key))
            return Value { JsonArgument { *text, std::nullopt } };
        return as_value(move_json());
    case Kind::OptionalAnyJson:
        // A kept "null" fails this test and, not being in the object, also fails has() below, so
        // it ends as absent. A required any-JSON argument keeps its null as a value.
        if (auto text = kept_text(key); text && *text != "null")
            return Value { JsonArgument { *text, std::nullopt } };
        if (!reader.has(key))
            return Value {};
        return as_value(move_json());
    case Kind::Channel:
        return as_value(reader.channel(key));
    case Kind::Record:
    case Kind::OptionalRecord:
    case Kind::RecordList:
    case Kind::OptionalRecordList: {
        if (is_optional(param.kind) && !reader.has(key))
            return Value {};
        // The value is fetched before the record's check is looked up, so a missing argument is
        // reported ahead of a missing record reader.
        Json value = TRY(move_json());
        RecordCheck check = records ? records(param.type) : nullptr;
        if (!check)
            return std::unexpected(reader.invalid(key, fmt::format("no reader for the record {}", param.type)));
        // Only the message of the record's own error is used; it is wrapped again so that the
        // refusal names the command and the key.
        auto check_one = [&](Json const& element) -> ErrorOr<void> {
            if (auto valid = check(element); !valid)
                return std::unexpected(reader.invalid(key, valid.error().message));
            return {};
        };
        if (param.kind == Kind::Record || param.kind == Kind::OptionalRecord) {
            TRY(check_one(value));
        } else {
            // A list is checked element by element and the first bad one refuses the whole
            // argument; an empty array passes.
            if (!value.is_array())
                return std::unexpected(
                    reader.invalid(key, json::invalid_type_text(json::describe_value(value), "a sequence")));
            for (auto const& element : value)
                TRY(check_one(element));
        }
        // The record is stored as the JSON that passed the check, not as a typed object, so the
        // body reads it with json().
        return Value { std::move(value) };
    }
    default:
        break;
    }
    return std::unexpected(reader.invalid(key, "unsupported parameter kind"));
}

Arguments::Value const& Arguments::value(std::string_view key) const
{
    for (size_t i = 0; i < m_definition.params.size(); ++i) {
        if (m_definition.params[i].key == key)
            return m_values[i];
    }
    VERIFY_NOT_REACHED();
}

// The reference points into m_values and lasts until that slot changes. An optional argument that
// is absent holds std::monostate, so reading it through a plain getter stops at the VERIFY.
template<typename T> static T const& must_hold(Arguments::Value const& value)
{
    auto const* held = std::get_if<T>(&value);
    VERIFY(held);
    return *held;
}

// Only std::monostate becomes an empty optional; a value of another type still stops in
// must_hold(). The result is a copy, unlike the references the plain getters give.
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
// Absent headers are stored as an empty list rather than std::monostate, so this needs no optional
// form, and present() is true for such a parameter either way.
Arguments::Headers const& Arguments::headers(std::string_view key) const { return must_hold<Headers>(value(key)); }

Json const& Arguments::json(std::string_view key) const
{
    // Gives the absent case something lasting to refer to, as the method returns a reference.
    static Json const null_value;
    auto const& held = value(key);
    if (std::holds_alternative<std::monostate>(held))
        return null_value;
    if (auto const* argument = std::get_if<JsonArgument>(&held)) {
        // Checked with its message: no member twice, within the limit.
        if (!argument->value)
            argument->value = MUST(json::parse_text(argument->text));
        return *argument->value;
    }
    return must_hold<Json>(held);
}

// Gives nothing when the argument was stored as a JSON value, as for a call that arrived as JSON
// or through headers, so a body needs json() as its other way.
std::optional<std::string_view> Arguments::json_text(std::string_view key) const
{
    if (auto const* argument = std::get_if<JsonArgument>(&value(key)))
        return argument->text;
    return std::nullopt;
}

size_t Arguments::let_text_go()
{
    if (!m_text)
        return 0;
    // The arguments are cleared before the text they view is released. A value json() had already
    // parsed goes with its argument, so references to it end here too.
    for (Value& value : m_values) {
        if (std::holds_alternative<JsonArgument>(value))
            value = std::monostate();
    }
    // Read before the reset, and taken as capacity rather than length because that is the memory
    // actually given back.
    size_t const bytes = m_text->message.capacity();
    m_text.reset();
    return bytes;
}

bool Arguments::present(std::string_view key) const { return !std::holds_alternative<std::monostate>(value(key)); }

shell::Channel const& Arguments::channel(std::string_view key) const { return must_hold<shell::Channel>(value(key)); }

Error Arguments::invalid(std::string_view key, std::string_view reason) const
{
    // The definition's name is passed so that a refusal from the body names the command just as
    // one from decode() does.
    return shell::ArgumentReader(m_call, m_definition.name).invalid(key, reason);
}

Error Arguments::missing(std::string_view key) const
{
    return shell::ArgumentReader(m_call, m_definition.name).missing(key);
}

ErrorOr<std::vector<uint8_t>> Arguments::bytes_in(std::string_view key, Json const& value) const
{
    // The value is handed in by the caller because decode() has emptied the payload by now, so it
    // could not be found there by key.
    return shell::ArgumentReader(m_call, m_definition.name).bytes_value(key, value);
}

} // namespace zephrin::shell
