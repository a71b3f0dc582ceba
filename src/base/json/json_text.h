#pragma once

#include "base/json/json.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::json {

enum class Layout : uint8_t {
    // No white space between tokens.
    Compact,
    // Each member and element on a line of its own, two spaces per level, "key": value,
    // empty containers as {} and [], no line break after the last bracket.
    Pretty,
};

enum class Container : uint8_t { Object, Array };

// The tokens every JSON writer takes, declared once, so that a record's form written
// against them gives its text and its generic value alike. The Sink turns the tokens
// into its form through four parts, `open<Container>()`, `close<Container>()`,
// `add_key(name)` and `put(scalar)`; json_text.cpp compiles the writers of the sinks
// below.
template<typename Sink> class TokenWriter : public Sink {
public:
    using Sink::Sink;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void string(std::string_view value);
    void unsigned_integer(uint64_t value);
    void unsigned_integer(unsigned __int128 value);
    void signed_integer(int64_t value);
    // A value that is not finite is written as null.
    void floating(double value);
    // A generic value, objects with their keys in the order the value holds them
    // (byte order for Json).
    void value(Json const& value);
    void value(OrderedJson const& value);
};

// JSON text. Strings are escaped the standard way (quotation mark, backslash and
// characters below U+0020; every other character as itself in UTF-8); bytes that are no
// UTF-8 are written as U+FFFD, so writing never fails. Not thread-safe; one writer per
// text.
class TextSink {
public:
    explicit TextSink(Layout layout = Layout::Compact);

    std::string const& text() const { return m_out; }
    std::string take() { return std::move(m_out); }

protected:
    template<Container> void open();
    template<Container> void close();
    void add_key(std::string_view name);
    template<typename Scalar> void put(Scalar value);

private:
    void before_value();
    void newline_and_indent(size_t level);

    std::string m_out;
    Layout m_layout;
    // One entry per open container: whether it holds a member or element yet.
    std::vector<bool> m_has_element;
    bool m_after_key { false };
};

class JsonWriter : public TokenWriter<TextSink> {
public:
    explicit JsonWriter(Layout layout = Layout::Compact)
        : TokenWriter(layout)
    {
    }
};

// One generic value (Json or OrderedJson), so that any writer of a record gives its
// value without going through text. The value is the one reading the JsonWriter's text
// back would give: strings and keys with bytes that are no UTF-8 as U+FFFD, integers
// that are not negative as unsigned, an unsigned 128-bit integer beyond 64 bits as the
// nearest double, a double that is not finite as null, a key given twice at its first
// place with its later value. Not thread-safe; one writer per value.
template<typename J> class ValueSink {
public:
    J take() { return std::move(m_root); }

protected:
    template<Container> void open();
    template<Container> void close();
    void add_key(std::string_view name);
    template<typename Scalar> void put(Scalar value);

private:
    J& place(J value);

    J m_root;
    // The open containers, innermost last; each lies inside the one before it, which
    // gains nothing while it is open, so the pointers stay valid.
    std::vector<J*> m_open;
    std::string m_key;
    bool m_after_key { false };
};

template<typename J> using ValueWriter = TokenWriter<ValueSink<J>>;

extern template class TokenWriter<TextSink>;
extern template class TokenWriter<ValueSink<Json>>;
extern template class TokenWriter<ValueSink<OrderedJson>>;

// Appends the JSON string form of a text (quotation marks included).
void append_quoted(std::string& out, std::string_view text);

// Appends bytes as the elements of a JSON array of numbers, each followed by a comma
// ("104,105,"), the form in which a page receives bytes. The caller writes the
// brackets and whatever ends the array; a byte is at most four characters, so
// `4 * bytes.size()` reserves enough.
void append_byte_numbers(std::string& out, std::string_view bytes);

// The JSON form of a finite double: the shortest digits that read back to the same
// value, "1.0" for whole values, an exponent outside 1e-5 to 1e16 ("1e21", "1.5e-7").
std::string format_double(double value);

// The shortest digits of a double in positional notation without exponent: "3" for
// 3.0, "0.0000001" for 1e-7, "-0" for negative zero, "NaN", "inf" and "-inf".
std::string format_double_plain(double value);

// The same JSON text with every character outside ASCII written as a \u escape (a
// surrogate pair above U+FFFF), so it is also a JavaScript literal no line separator
// can end early. Outside ASCII is only ever inside strings, so escaping is safe
// without parsing; an ill-formed byte sequence becomes \ufffd.
std::string escape_non_ascii(std::string_view json_text);

// A generic value as compact JSON text (Json: keys in byte order).
std::string to_text(Json const& value);
std::string to_text(OrderedJson const& value);

} // namespace zephrin::json

namespace zephrin {

// The text helpers that agent texts share. Lengths and limits count UTF-16 code units.

// The longest prefix of at most `limit` units, never ending inside a character.
std::string_view js_truncate_utf16(std::string_view text, uint64_t limit);

// The last `limit` units of the text, or one more when a two-unit character straddles
// the cut; never starts inside a character.
std::string_view js_tail_utf16(std::string_view text, uint64_t limit);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds cut, not rounded).
std::string js_now_iso();
std::string js_iso_from(std::chrono::system_clock::time_point time);

// RFC 3339 in UTC with the offset written "+00:00"; the fraction left out when it is
// zero, else as 3, 6 or 9 digits, as few as carry it.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// A JSON value as plain text: nothing and null give "", booleans and numbers their
// JavaScript-like text, strings themselves, arrays their elements joined by ",",
// objects "[object Object]".
std::string js_value_to_text(Json const* value);
inline std::string js_value_to_text(Json const& value) { return js_value_to_text(&value); }

} // namespace zephrin
