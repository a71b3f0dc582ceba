#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "shell/command.h"
#include "shell/invoke.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zephrin::shell {

class App;
class ArgumentReader;
class CallScopes;

// The decoded arguments of one call, in the order of the command's parameter list,
// read by key. Decoding has checked every kind already, so a getter that names a key
// of the wrong kind is a bug in the command table and aborts.
class Arguments {
public:
    using TextMap = std::map<std::string, std::string>;
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // An any-JSON argument of a call whose arguments came as text: its checked text,
    // made a value when the body first asks for one.
    struct JsonArgument {
        std::string_view text;
        mutable std::optional<Json> value;
    };
    using Value = std::variant<std::monostate, std::string, bool, double, uint64_t, std::vector<std::string>,
        std::vector<uint8_t>, TextMap, Headers, Json, JsonArgument, shell::Channel>;

    static constexpr size_t MAX_PARAMS = 12;

    Arguments(CommandSpec const& definition, shell::InvokeCall& call)
        : m_definition(definition)
        , m_call(call)
    {
    }

    std::string_view command() const { return m_definition.name; }
    shell::App& app() const { return *m_call.app; }
    shell::Caller const& caller() const { return m_call.caller; }
    // How the page takes a value of raw bytes (JsonText::bytes).
    shell::BytesForm bytes_form() const { return m_call.responder.bytes_form(); }
    // Whether the page's side keeps reads answered ahead (JsonText::held).
    bool holds_reads() const { return m_call.responder.holds_reads(); }
    shell::RawPayload const* raw_request() const { return std::get_if<shell::RawPayload>(&m_call.payload); }
    // The scopes the access check resolved for a plug-in call; null for the program's
    // own commands and for plug-in commands without scopes.
    CallScopes const* scopes() const { return m_call.scopes.get(); }

    std::string const& text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    double number(std::string_view key) const;
    uint64_t unsigned_integer(std::string_view key) const;
    std::optional<uint64_t> optional_unsigned_integer(std::string_view key) const;
    std::vector<std::string> const& texts(std::string_view key) const;
    std::optional<std::vector<std::string>> optional_texts(std::string_view key) const;
    std::vector<uint8_t> const& bytes(std::string_view key) const;
    TextMap const& text_map(std::string_view key) const;
    Headers const& headers(std::string_view key) const;
    // Any-JSON and record kinds: the value as sent (null for an absent optional).
    Json const& json(std::string_view key) const;
    // An any-JSON argument's JSON text, as strictly checked as the rest of its message,
    // when the call brought its arguments as text; a body that reads a large value in
    // pieces (a document) reads it from here rather than have json() build it whole.
    // The text lives as long as these arguments.
    std::optional<std::string_view> json_text(std::string_view key) const;
    bool present(std::string_view key) const;
    // Lets the call's text go once the body has read what it needs of json_text() (a
    // document it has laid out), so a large line is not held beside what the body then
    // makes. Every text json_text() gave is gone, and every any-JSON argument still read
    // from the text reads as absent. The bytes let go.
    size_t let_text_go();
    shell::Channel const& channel(std::string_view key) const;
    // The channel a value names ({"__channel": N}), for a body that reads a value which
    // may or may not be one.
    std::optional<shell::Channel> channel_in(Json const& value) const { return m_call.channel_argument(value); }

    // The invalid-arguments text for `key` with `reason`, for a body that checks more
    // than the declaration says (a name's form, a value's range).
    Error invalid(std::string_view key, std::string_view reason) const;
    // The missing-argument text for `key`, for an argument of several forms.
    Error missing(std::string_view key) const;
    // A value the body found under `key` read as bytes (an array of numbers 0..255), with
    // the texts a Bytes parameter has; for an argument that takes several forms.
    ErrorOr<std::vector<uint8_t>> bytes_in(std::string_view key, Json const& value) const;

    // Decodes every parameter in order; the first failure gives the rejection text.
    // A command that takes the raw request (a RawRequest parameter) and is called with
    // raw bytes reads its other arguments from the request's headers, named as the
    // parameters: a text percent-decoded, any other value percent-decoded and read as
    // JSON (left out when it is none).
    ErrorOr<void> decode(RecordLookup, StateCheck);

private:
    Value const& value(std::string_view key) const;
    // The call's value for `key`, to move from; none for a raw payload or an absent key.
    Json* movable(std::string_view key);
    ErrorOr<Value> decode_one(Param const&, shell::ArgumentReader const&, RecordLookup, StateCheck);

    // The call's arguments as text, values read only for the members the parameters
    // name; any-JSON members stay text until asked for, in `m_text`, kept while any is.
    // Decodes a call whose parameters are all texts given without escapes; false, with
    // nothing changed, for any other call.
    bool decode_plain_texts();
    void read_named_members();
    std::optional<std::string_view> kept_text(std::string_view key) const;

    // The arguments of a raw call, from its headers; the reader reads them from here.
    void read_header_arguments();

    CommandSpec const& m_definition;
    shell::InvokeCall& m_call;
    std::optional<shell::InvokeCall> m_header_call;
    std::array<Value, MAX_PARAMS> m_values;
    std::optional<shell::ArgumentsText> m_text;
    std::vector<std::pair<std::string, std::string_view>> m_kept_texts;
};

} // namespace zephrin::shell
