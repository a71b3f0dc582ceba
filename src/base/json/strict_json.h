#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The strict JSON reader. Records are read straight from JSON text (TextSource) or from
// an already parsed value (ValueSource) by the same generic code (base/json/json_record.h);
// both sources offer the same operations, and both produce the same error texts:
//
//   invalid type: integer `5`, expected a string
//   invalid value: integer `70000`, expected u16
//   invalid length 2, expected struct WifiCredentials with 2 elements
//   missing field `dns`
//   duplicate field `id`
//   unknown variant `beta`, expected `stable` or `nightly`
//
// A text source appends " at line L column C" to each error; a value source has no
// position to give. Only white space (space, tab, CR, LF) may follow a text's value.

namespace zephrin::json {

// Containers nest at most this deep, so hostile input cannot exhaust the stack.
inline constexpr int MAX_DEPTH = 128;

enum class Shape : uint8_t {
    Null,
    Bool,
    Number,
    String,
    Array,
    Object,
    // End of input or a byte that cannot start a value (text sources only).
    Invalid,
};

// What a value found was, for error texts: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_value(Json const& value);
std::string describe_string(std::string_view text);
std::string describe_float(double value);

std::string invalid_type_text(std::string_view unexpected, std::string_view expected);
std::string invalid_value_text(std::string_view unexpected, std::string_view expected);
std::string invalid_length_text(size_t length, std::string_view expected);
std::string missing_field_text(std::string_view field);
std::string duplicate_field_text(std::string_view field);
std::string unknown_variant_text(std::string_view variant, std::span<std::string_view const> expected);
// "struct X with N elements" (singular for one).
std::string struct_length_text(std::string_view record, size_t fields);

// Reads values from one JSON text, left to right. Each read consumes exactly one value
// or fails; after a failure the source is spent and take_error() gives the message.
// Strings must be UTF-8; an escaped lone surrogate is an error.
class TextSource {
public:
    explicit TextSource(std::string_view text)
        : m_begin(text.data())
        , m_cur(text.data())
        , m_end(text.data() + text.size())
    {
    }

    Shape peek();

    [[nodiscard]] bool read_string(std::string& out);
    [[nodiscard]] bool read_bool(bool& out);
    // A non-negative integer up to `max`; `expected` names the width ("u16").
    [[nodiscard]] bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expected);
    // Any JSON number.
    [[nodiscard]] bool read_double(double& out);
    // Any value; in objects a member given twice keeps its later value.
    [[nodiscard]] bool read_any(Json& out);
    [[nodiscard]] bool skip();
    // Consumes a null and says so; leaves any other value in place.
    [[nodiscard]] bool take_null(bool& was_null);

    // Calls on_member(std::string_view key) for each member of the object at hand; the
    // callback reads or skips the member's value and returns false to stop with an error.
    template<typename F> [[nodiscard]] bool for_each_member(F&& on_member);
    // Calls on_element(size_t index) for each element of the array at hand; `count` gets
    // the number of elements.
    template<typename F> [[nodiscard]] bool for_each_element(F&& on_element, size_t& count);

    // Fails with the wrong-type text for the value at hand (or the syntax error there).
    [[nodiscard]] bool fail_invalid_type(std::string_view expected);
    [[nodiscard]] bool fail(std::string message);

    // Checks that only white space follows the value read.
    [[nodiscard]] bool finish();

    // Where the next read begins, as an offset into the text: after peek(), the start
    // of the value at hand; after a read, the end of the value read.
    size_t offset() const { return static_cast<size_t>(m_cur - m_begin); }

    Error take_error() { return Error { std::move(m_error) }; }

private:
    struct Number {
        enum class Kind : uint8_t { Unsigned, Signed, Float } kind;
        uint64_t u { 0 };
        int64_t i { 0 };
        double f { 0 };
    };

    void skip_white_space()
    {
        while (m_cur < m_end && (*m_cur == ' ' || *m_cur == '\n' || *m_cur == '\r' || *m_cur == '\t'))
            ++m_cur;
    }
    bool enter();
    void leave() { --m_depth; }
    // An error at the last consumed byte, or at the byte about to be read.
    bool fail_consumed(std::string_view message);
    bool fail_peeked(std::string_view message);
    bool fail_at(char const* after, std::string_view message);

    // At an opening quote: the string's text, as a view into the input when it holds no
    // escape, else decoded into `buffer`.
    bool scan_string(std::string& buffer, std::string_view& text);
    bool decode_escape(char const*& p, std::string& buffer);
    bool parse_number(Number& out);
    bool parse_literal(std::string_view rest);
    std::string describe_number(Number const&);

    bool start_member_key(bool first);
    bool after_member(bool& more);
    bool start_element(bool first, bool& more);

    char const* m_begin;
    char const* m_cur;
    char const* m_end;
    int m_depth { 0 };
    std::string m_error;
};

// Reads the parts of an already parsed value with the operations of TextSource.
class ValueSource {
public:
    explicit ValueSource(Json const& value)
        : m_value(&value)
    {
    }

    Shape peek() const;

    [[nodiscard]] bool read_string(std::string& out);
    [[nodiscard]] bool read_bool(bool& out);
    [[nodiscard]] bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expected);
    [[nodiscard]] bool read_double(double& out);
    [[nodiscard]] bool read_any(Json& out);
    [[nodiscard]] bool skip() { return true; }
    [[nodiscard]] bool take_null(bool& was_null)
    {
        was_null = m_value->is_null();
        return true;
    }

    template<typename F> [[nodiscard]] bool for_each_member(F&& on_member);
    template<typename F> [[nodiscard]] bool for_each_element(F&& on_element, size_t& count);

    [[nodiscard]] bool fail_invalid_type(std::string_view expected);
    [[nodiscard]] bool fail(std::string message)
    {
        m_error = std::move(message);
        return false;
    }
    [[nodiscard]] bool finish() { return true; }

    Error take_error() { return Error { std::move(m_error) }; }

private:
    bool enter();
    void leave() { --m_depth; }

    Json const* m_value;
    int m_depth { 0 };
    std::string m_error;
};

// A whole JSON text as a generic value, with the reader's error texts.
ErrorOr<Json> parse_text(std::string_view text);

// Whether an object of a generic value may give a member twice.
enum class DuplicateMembers : uint8_t {
    KeepLater,
    Refuse,
};

// As above, and with DuplicateMembers::Refuse a member given twice, at any depth, fails
// with "duplicate field `x`". The reader of messages from outside the program: nesting
// stays within MAX_DEPTH, so any later recursive walk of the value is bounded too.
ErrorOr<Json> parse_text(std::string_view text, DuplicateMembers);

// As parse_text(text), into a value whose objects keep their members in the order the
// text gives them: for messages passed on to a page as they came.
ErrorOr<OrderedJson> parse_ordered_text(std::string_view text);

// A text read as parse_text(text, DuplicateMembers::Refuse) reads it, failing the same
// way, except that when its value is an object whose member `kept` holds an object,
// that object is checked as strictly but not built: the value lacks the member, and
// `kept` gives the member's text, a view into `text`. A call's arguments are read so,
// since only the command that takes them knows which of them to make values of, and a
// generic value costs several times its text (a document of many small nodes, seven).
struct ObjectKeepingText {
    Json value;
    std::optional<std::string_view> kept;
};
ErrorOr<ObjectKeepingText> parse_text_keeping_member(std::string_view text, std::string_view kept);

// Parts of a text that this reader has accepted (kept above, or cut from one that was):
// the members of its object in text order, each key unescaped with its value's text;
// the text of each element of its array, in order, until on_element returns false;
// Each is one pass over the text, making no values.
std::vector<std::pair<std::string, std::string_view>> member_texts(std::string_view checked_object);
void for_each_element_text(
    std::string_view checked_array, std::function<bool(std::string_view element)> const& on_element);

// How deep the brackets and braces outside strings nest (0 for a scalar, 1 for an array
// of scalars), counting no further than `stop_at`. Safe on any text, read or not: one
// pass with no recursion and no allocation, so a caller can refuse a text before a
// reader walks it.
size_t nesting_depth(std::string_view text, size_t stop_at = SIZE_MAX);

template<typename F> bool TextSource::for_each_member(F&& on_member)
{
    if (!enter())
        return false;
    ++m_cur; // the opening brace
    std::string buffer;
    bool first = true;
    bool more = true;
    while (true) {
        if (!start_member_key(first))
            return false;
        if (m_cur < m_end && *m_cur == '}' && first) {
            ++m_cur;
            break;
        }
        std::string_view key;
        if (!scan_string(buffer, key))
            return false;
        skip_white_space();
        if (m_cur == m_end)
            return fail_peeked("EOF while parsing an object");
        if (*m_cur != ':')
            return fail_peeked("expected `:`");
        ++m_cur;
        if (!on_member(key))
            return false;
        if (!after_member(more))
            return false;
        if (!more)
            break;
        first = false;
    }
    leave();
    return true;
}

template<typename F> bool TextSource::for_each_element(F&& on_element, size_t& count)
{
    if (!enter())
        return false;
    ++m_cur; // the opening bracket
    count = 0;
    while (true) {
        bool more = false;
        if (!start_element(count == 0, more))
            return false;
        if (!more)
            break;
        if (!on_element(count))
            return false;
        ++count;
    }
    leave();
    return true;
}

template<typename F> bool ValueSource::for_each_member(F&& on_member)
{
    if (!enter())
        return false;
    Json const* object = m_value;
    for (auto it = object->begin(); it != object->end(); ++it) {
        m_value = &it.value();
        if (!on_member(std::string_view(it.key())))
            return false;
    }
    m_value = object;
    leave();
    return true;
}

template<typename F> bool ValueSource::for_each_element(F&& on_element, size_t& count)
{
    if (!enter())
        return false;
    Json const* array = m_value;
    count = 0;
    for (auto const& element : *array) {
        m_value = &element;
        if (!on_element(count))
            return false;
        ++count;
    }
    m_value = array;
    leave();
    return true;
}

} // namespace zephrin::json
