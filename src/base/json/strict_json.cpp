/*
 * Strict JSON reading with the same typed reads over two sources: TextSource parses text in place
 * with a moving cursor, ValueSource reads a Json value already in memory. In both, peek() names
 * the shape of the next value without taking it, and a read method then fetches it or fails with a
 * message built by the shared text functions at the top. A failed text read returns false, records
 * the message with line and column and moves the cursor to the end, so callers must stop at the
 * first false. Objects and arrays are walked in steps that take the commas and closing brackets
 * between the values, and enter() bounds the nesting. After the outermost value of a text,
 * finish() has to confirm that only white space is left.
 */
#include "base/json/strict_json.h"
#include "base/json/strict_json_ordered.h"

#include "base/text/percent.h"

#include "base/json/json_text.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <set>

namespace zephrin::json {

std::string describe_string(std::string_view text)
{
    // A debug-style quotation: control characters escaped, everything else as it is.
    std::string out = "string \"";
    // Ill-formed bytes are replaced first, so the loop below can rely on whole UTF-8 sequences
    // when it steps by their length.
    auto clean = unicode::is_valid_utf8(text) ? std::string(text) : unicode::decode_utf8_lossy(text);
    size_t at = 0;
    while (at < clean.size()) {
        auto byte = static_cast<unsigned char>(clean[at]);
        if (byte >= 0x80) {
            auto step = unicode::utf8_step(std::string_view(clean).substr(at));
            // C1 controls (U+0080 to U+009F) are two bytes starting with 0xC2.
            if (byte == 0xC2 && step.length == 2 && static_cast<unsigned char>(clean[at + 1]) < 0xA0) {
                char buffer[16];
                std::snprintf(buffer, sizeof(buffer), "\\u{%x}", static_cast<unsigned char>(clean[at + 1]));
                out.append(buffer);
            } else {
                out.append(clean, at, step.length);
            }
            // A sequence is passed as a whole and skips the single-byte step at the end of the
            // loop; stepping into its middle would treat continuation bytes as characters.
            at += step.length;
            continue;
        }
        switch (byte) {
        case '\t':
            out.append("\\t");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '"':
            out.append("\\\"");
            break;
        case '\0':
            out.append("\\0");
            break;
        default:
            // The remaining ASCII controls and DEL (0x7F) have no short escape and are written by
            // number.
            if (byte < 0x20 || byte == 0x7F) {
                char buffer[16];
                std::snprintf(buffer, sizeof(buffer), "\\u{%x}", byte);
                out.append(buffer);
            } else {
                out.push_back(static_cast<char>(byte));
            }
        }
        ++at;
    }
    out.push_back('"');
    return out;
}

// Goes through format_double, so a whole value keeps its fraction (3.0, not 3) and can be told
// from an integer in the message.
std::string describe_float(double value) { return "floating point `" + format_double(value) + "`"; }

// Names a value by kind, with its content for scalars but not for containers.
// TextSource::fail_invalid_type and describe_number use the same wording for text input, so a
// change here needs the same change there.
std::string describe_value(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned and signed integers are fetched by their own type, because a value above the
    // int64_t maximum would come out negative if read as signed.
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_float:
        return describe_float(value.get<double>());
    case Json::value_t::string:
        return describe_string(value.get_ref<std::string const&>());
    case Json::value_t::array:
    case Json::value_t::binary:
        return "sequence";
    case Json::value_t::object:
        return "map";
    }
    return "null";
}

// For a value of the wrong kind, such as a string where a boolean is expected. The unexpected part
// is a description already made by one of the describe functions.
std::string invalid_type_text(std::string_view unexpected, std::string_view expected)
{
    std::string out = "invalid type: ";
    out.append(unexpected).append(", expected ").append(expected);
    return out;
}

// For a value of the right kind that lies outside the accepted range, such as 300 where the
// maximum is 255; read_unsigned uses it next to invalid_type_text.
std::string invalid_value_text(std::string_view unexpected, std::string_view expected)
{
    std::string out = "invalid value: ";
    out.append(unexpected).append(", expected ").append(expected);
    return out;
}

std::string invalid_length_text(size_t length, std::string_view expected)
{
    std::string out = "invalid length " + std::to_string(length) + ", expected ";
    out.append(expected);
    return out;
}

std::string missing_field_text(std::string_view field)
{
    std::string out = "missing field `";
    out.append(field).append("`");
    return out;
}

std::string duplicate_field_text(std::string_view field)
{
    std::string out = "duplicate field `";
    out.append(field).append("`");
    return out;
}

// The wording follows the number of accepted names: none, one alone, two joined by "or", three or
// more as a comma-separated list after "expected one of". The names appear in the order given.
std::string unknown_variant_text(std::string_view variant, std::span<std::string_view const> expected)
{
    std::string out = "unknown variant `";
    out.append(variant).append("`, ");
    auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    switch (expected.size()) {
    case 0:
        out.append("there are no variants");
        break;
    case 1:
        out.append("expected ").append(quoted(expected[0]));
        break;
    case 2:
        out.append("expected ").append(quoted(expected[0])).append(" or ").append(quoted(expected[1]));
        break;
    default:
        out.append("expected one of ");
        for (size_t i = 0; i < expected.size(); ++i) {
            if (i > 0)
                out.append(", ");
            out.append(quoted(expected[i]));
        }
    }
    return out;
}

// Gives a phrase that fits after "expected", for example "struct Point with 2 elements", with the
// singular for exactly one field.
std::string struct_length_text(std::string_view record, size_t fields)
{
    std::string out = "struct ";
    out.append(record).append(" with ").append(std::to_string(fields)).append(fields == 1 ? " element" : " elements");
    return out;
}

// --- TextSource ---------------------------------------------------------------------

namespace {

    // Takes any char value, including the negative ones that bytes from 0x80 have where char is
    // signed, for which std::isdigit is undefined.
    constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// Records the message with the position of the last byte before the pointer given. Lines count
// from 1, columns count bytes since the last line break. The position is found by rescanning from
// the start, so successful reads need no line bookkeeping. A second call would overwrite the first
// message.
bool TextSource::fail_at(char const* after, std::string_view message)
{
    if (after > m_end)
        after = m_end;
    size_t line = 1;
    size_t column = 0;
    for (char const* p = m_begin; p < after; ++p) {
        if (*p == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    m_error.assign(message);
    m_error.append(" at line ").append(std::to_string(line)).append(" column ").append(std::to_string(column));
    // Nothing more is read after a failure.
    m_cur = m_end;
    return false;
}

// Reports the position of the last byte taken, for errors noticed once the offending input has
// been consumed.
bool TextSource::fail_consumed(std::string_view message) { return fail_at(m_cur, message); }

bool TextSource::fail_peeked(std::string_view message) { return fail_at(m_cur + (m_cur < m_end ? 1 : 0), message); }

bool TextSource::fail(std::string message) { return fail_consumed(message); }

// Counts one more open container and fails when the count reaches MAX_DEPTH, so at most MAX_DEPTH
// - 1 can be open. This bounds the recursion of read_any and skip on deeply nested input.
bool TextSource::enter()
{
    if (++m_depth >= MAX_DEPTH)
        return fail_peeked("recursion limit exceeded");
    return true;
}

// Decides by the first byte alone after skipping white space, which is the only thing it consumes.
// The rest of the value is checked by the method that reads it, so "nul" is still Shape::Null
// here. Invalid stands for both the end of the text and a byte that starts no value;
// fail_invalid_type tells them apart.
Shape TextSource::peek()
{
    skip_white_space();
    if (m_cur == m_end)
        return Shape::Invalid;
    switch (*m_cur) {
    case 'n':
        return Shape::Null;
    case 't':
    case 'f':
        return Shape::Bool;
    case '"':
        return Shape::String;
    case '[':
        return Shape::Array;
    case '{':
        return Shape::Object;
    default:
        // A plus sign or a point starts no JSON number, so "+1" and ".5" are Invalid.
        return (*m_cur == '-' || is_digit(*m_cur)) ? Shape::Number : Shape::Invalid;
    }
}

// Takes a word whose first byte the cursor is at. What follows the word is not looked at: in
// "nullx" the word is accepted and the x is left for the next step, such as finish(), to reject.
bool TextSource::parse_literal(std::string_view word)
{
    // The first byte has been matched by peek().
    ++m_cur;
    for (size_t i = 1; i < word.size(); ++i) {
        if (m_cur == m_end)
            return fail_peeked("EOF while parsing a value");
        if (*m_cur != word[i])
            return fail_peeked("expected ident");
        ++m_cur;
    }
    return true;
}

// Decodes one escape into the buffer and leaves p after it. The cursor m_cur stays at the start of
// the string on success; before each failure it is set to p, because the error position is taken
// from it.
bool TextSource::decode_escape(char const*& p, std::string& buffer)
{
    // p is at the backslash.
    ++p;
    if (p == m_end) {
        m_cur = p;
        return fail_peeked("EOF while parsing a string");
    }
    char c = *p++;
    switch (c) {
    case '"':
        buffer.push_back('"');
        return true;
    case '\\':
        buffer.push_back('\\');
        return true;
    case '/':
        buffer.push_back('/');
        return true;
    case 'b':
        buffer.push_back('\b');
        return true;
    case 'f':
        buffer.push_back('\f');
        return true;
    case 'n':
        buffer.push_back('\n');
        return true;
    case 'r':
        buffer.push_back('\r');
        return true;
    case 't':
        buffer.push_back('\t');
        return true;
    case 'u':
        break;
    default:
        m_cur = p;
        return fail_consumed("invalid escape");
    }
    // Reads exactly four hexadecimal digits. A bad character has already been taken when it is
    // reported, so the column is that of the character itself.
    auto read_hex4 = [&](uint32_t& unit) {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (p == m_end) {
                m_cur = p;
                return fail_peeked("EOF while parsing a string");
            }
            int digit = hex_digit_value(*p++);
            if (digit < 0) {
                m_cur = p;
                return fail_consumed("invalid escape");
            }
            unit = unit * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    };
    uint32_t unit = 0;
    if (!read_hex4(unit))
        return false;
    // A trailing surrogate cannot come first, as it has no code point of its own and no UTF-8
    // form.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        m_cur = p;
        return fail_consumed("lone leading surrogate in hex escape");
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // The length is tested before the two bytes are read, so a text ending right after the
        // first half is not read past its end.
        if (m_end - p < 2 || p[0] != '\\' || p[1] != 'u') {
            m_cur = p;
            return fail_consumed("lone leading surrogate in hex escape");
        }
        p += 2;
        uint32_t low = 0;
        if (!read_hex4(low))
            return false;
        if (low < 0xDC00 || low > 0xDFFF) {
            m_cur = p;
            return fail_consumed("lone leading surrogate in hex escape");
        }
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    unicode::append_utf8(buffer, static_cast<char32_t>(unit));
    return true;
}

// Reads a string whose opening quotation mark the cursor is at. Without escapes the result is a
// view into the input and the buffer is untouched; with escapes it is a view into the buffer. The
// view therefore must not outlive the input or any change to the buffer.
bool TextSource::scan_string(std::string& buffer, std::string_view& text)
{
    char const* p = m_cur + 1;
    // Start of the bytes not yet copied to the buffer. In a\nb the run "a" is copied at the
    // backslash, the line break is added, and the run starts again at "b", which is copied at the
    // closing mark.
    char const* run = p;
    bool decoding = false;
    while (true) {
        if (p == m_end) {
            m_cur = p;
            return fail_peeked("EOF while parsing a string");
        }
        auto byte = static_cast<unsigned char>(*p);
        if (byte == '"') {
            if (decoding) {
                buffer.append(run, p);
                text = buffer;
            } else {
                text = std::string_view(run, static_cast<size_t>(p - run));
            }
            m_cur = p + 1;
            return true;
        }
        if (byte == '\\') {
            if (!decoding) {
                // The buffer may hold text from an earlier use, so it is cleared at the first
                // escape and only then.
                buffer.clear();
                decoding = true;
            }
            buffer.append(run, p);
            if (!decode_escape(p, buffer))
                return false;
            run = p;
            continue;
        }
        // Control characters, a raw line break or tab among them, are accepted only in escaped
        // form.
        if (byte < 0x20) {
            m_cur = p;
            return fail_peeked("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (byte >= 0x80) {
            // The whole sequence is validated and passed at once, so a string taken as a plain
            // view has had its UTF-8 checked too.
            auto step = unicode::utf8_step(std::string_view(p, static_cast<size_t>(m_end - p)));
            if (!step.valid) {
                m_cur = p;
                return fail_peeked("invalid unicode code point");
            }
            p += step.length;
            continue;
        }
        ++p;
    }
}

// Reads a number by the JSON grammar first, then converts it. An integer that fits uint64_t is
// Unsigned, a negative one that fits int64_t is Signed, everything else is Float. A fraction or
// exponent makes a Float even for a whole value, so 1.0 and 1e2 are no integers.
bool TextSource::parse_number(Number& out)
{
    char const* start = m_cur;
    bool negative = false;
    if (*m_cur == '-') {
        negative = true;
        ++m_cur;
    }
    if (m_cur == m_end)
        return fail_peeked("EOF while parsing a value");
    char const* digits = m_cur;
    if (*m_cur == '0') {
        ++m_cur;
        // A zero may only be the whole integer part: "0" and "0.5" pass, "01" does not.
        if (m_cur < m_end && is_digit(*m_cur))
            return fail_peeked("invalid number");
    } else if (is_digit(*m_cur)) {
        while (m_cur < m_end && is_digit(*m_cur))
            ++m_cur;
    } else {
        return fail_peeked("invalid number");
    }
    char const* integer_end = m_cur;
    bool is_float = false;
    if (m_cur < m_end && *m_cur == '.') {
        ++m_cur;
        if (m_cur == m_end)
            return fail_peeked("EOF while parsing a value");
        if (!is_digit(*m_cur))
            return fail_peeked("invalid number");
        while (m_cur < m_end && is_digit(*m_cur))
            ++m_cur;
        is_float = true;
    }
    char const* mantissa_end = m_cur;
    long exponent = 0;
    if (m_cur < m_end && (*m_cur == 'e' || *m_cur == 'E')) {
        ++m_cur;
        bool exponent_negative = false;
        if (m_cur < m_end && (*m_cur == '+' || *m_cur == '-')) {
            exponent_negative = *m_cur == '-';
            ++m_cur;
        }
        if (m_cur == m_end)
            return fail_peeked("EOF while parsing a value");
        if (!is_digit(*m_cur))
            return fail_peeked("invalid number");
        while (m_cur < m_end && is_digit(*m_cur)) {
            // Digits beyond this bound are read but not added, so the exponent stays at or below
            // 999999 however long it is written and cannot overflow.
            if (exponent < 100000)
                exponent = exponent * 10 + (*m_cur - '0');
            ++m_cur;
        }
        if (exponent_negative)
            exponent = -exponent;
        is_float = true;
    }
    if (!is_float) {
        uint64_t value = 0;
        bool overflow = false;
        for (char const* p = digits; p < integer_end; ++p) {
            unsigned digit = static_cast<unsigned>(*p - '0');
            // Tests before multiplying, since unsigned overflow would wrap silently. With
            // 1844674407370955161 so far, a next digit 5 gives exactly the uint64_t maximum, while
            // a 6 lowers the bound to 1844674407370955160 and counts as overflow.
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            value = value * 10 + digit;
        }
        if (!overflow) {
            if (!negative) {
                out.kind = Number::Kind::Unsigned;
                out.u = value;
                return true;
            }
            // Negative zero and values below the signed range are floats.
            if (value != 0 && value <= (uint64_t(1) << 63)) {
                out.kind = Number::Kind::Signed;
                // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum
                // is given directly.
                out.i
                    = value == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
                return true;
            }
        }
    }
    // Reached by fractions, exponents, negative zero and integers too large for their type, which
    // lose digits beyond double precision. The conversion starts at the sign, so "-0" keeps it.
    double value = 0;
    auto result = std::from_chars(start, m_cur, value);
    if (result.ec == std::errc::result_out_of_range) {
        // Tell an overflow from an underflow by the decimal magnitude of the digits.
        long magnitude = std::numeric_limits<long>::min();
        long integer_digits = integer_end - digits;
        for (char const* p = digits; p < mantissa_end; ++p) {
            if (*p == '.' || *p == '0')
                continue;
            // The decimal power of the first nonzero digit, before the exponent: 2 for "123", 0
            // for "1.5", -3 for "0.001".
            magnitude = p < integer_end ? integer_digits - (p - digits) - 1 : -(p - integer_end);
            break;
        }
        // "1e400" has magnitude 0 and exponent 400, so it is too large and fails; "1e-400" sums to
        // -400 and becomes zero with its sign. Digits that are all zero keep the marker value,
        // which is tested first so that no exponent is added to it.
        if (magnitude != std::numeric_limits<long>::min() && magnitude + exponent > 0)
            return fail_consumed("number out of range");
        value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != m_cur) {
        return fail_consumed("invalid number");
    }
    out.kind = Number::Kind::Float;
    out.f = value;
    return true;
}

std::string TextSource::describe_number(Number const& number)
{
    switch (number.kind) {
    case Number::Kind::Unsigned:
        return "integer `" + std::to_string(number.u) + "`";
    case Number::Kind::Signed:
        return "integer `" + std::to_string(number.i) + "`";
    case Number::Kind::Float:
        break;
    }
    return describe_float(number.f);
}

// Reports the next value as being of the wrong kind. Scalars are consumed first, so a syntax error
// inside one is reported instead, and the position is the end of the value. Containers are not
// entered: the position is just before the bracket, which is column 0 for "[" at the start of a
// text.
bool TextSource::fail_invalid_type(std::string_view expected)
{
    std::string unexpected;
    switch (peek()) {
    case Shape::Invalid:
        return fail_peeked(m_cur == m_end ? "EOF while parsing a value" : "expected value");
    case Shape::Null:
        if (!parse_literal("null"))
            return false;
        unexpected = "null";
        break;
    case Shape::Bool: {
        bool value = *m_cur == 't';
        if (!parse_literal(value ? "true" : "false"))
            return false;
        unexpected = value ? "boolean `true`" : "boolean `false`";
        break;
    }
    case Shape::Number: {
        Number number {};
        if (!parse_number(number))
            return false;
        unexpected = describe_number(number);
        break;
    }
    case Shape::String: {
        std::string buffer;
        std::string_view text;
        if (!scan_string(buffer, text))
            return false;
        unexpected = describe_string(text);
        break;
    }
    case Shape::Array:
        unexpected = "sequence";
        break;
    case Shape::Object:
        unexpected = "map";
        break;
    }
    return fail_consumed(invalid_type_text(unexpected, expected));
}

// Uses the caller's string as the decoding buffer. After a failure inside the string it can hold
// the part decoded so far; after a type mismatch it is unchanged.
bool TextSource::read_string(std::string& out)
{
    if (peek() != Shape::String)
        return fail_invalid_type("a string");
    std::string_view text;
    if (!scan_string(out, text))
        return false;
    // scan_string leaves decoded text in `out` already; a plain view is copied.
    if (text.data() != out.data())
        out.assign(text);
    return true;
}

bool TextSource::read_bool(bool& out)
{
    if (peek() != Shape::Bool)
        return fail_invalid_type("a boolean");
    out = *m_cur == 't';
    return parse_literal(out ? "true" : "false");
}

// Accepts only numbers written as integers from 0 to max. A negative integer or one above max is
// an invalid value; 3.0, -0 and integers beyond uint64_t arrive as Float and are an invalid type.
bool TextSource::read_unsigned(uint64_t& out, uint64_t max, std::string_view expected)
{
    if (peek() != Shape::Number)
        return fail_invalid_type(expected);
    Number number {};
    if (!parse_number(number))
        return false;
    switch (number.kind) {
    case Number::Kind::Unsigned:
        if (number.u > max)
            return fail_consumed(invalid_value_text(describe_number(number), expected));
        out = number.u;
        return true;
    case Number::Kind::Signed:
        return fail_consumed(invalid_value_text(describe_number(number), expected));
    case Number::Kind::Float:
        break;
    }
    return fail_consumed(invalid_type_text(describe_number(number), expected));
}

// Accepts integers as well; those beyond 2^53 may be rounded, since a double has no more exact
// integer digits.
bool TextSource::read_double(double& out)
{
    if (peek() != Shape::Number)
        return fail_invalid_type("f64");
    Number number {};
    if (!parse_number(number))
        return false;
    switch (number.kind) {
    case Number::Kind::Unsigned:
        out = static_cast<double>(number.u);
        break;
    case Number::Kind::Signed:
        out = static_cast<double>(number.i);
        break;
    case Number::Kind::Float:
        out = number.f;
        break;
    }
    return true;
}

// Takes a null if there is one and otherwise leaves the value for the next read. The return value
// only tells whether parsing failed; whether a null was found is in was_null.
bool TextSource::take_null(bool& was_null)
{
    was_null = peek() == Shape::Null;
    if (was_null)
        return parse_literal("null");
    return true;
}

// Checks what stands where a key should begin, without taking it. On success the cursor is at the
// quotation mark of a key or, for the first member only, at the closing brace of an empty object.
// After a comma a brace is a trailing comma, as in {"a":1,}.
bool TextSource::start_member_key(bool first)
{
    skip_white_space();
    if (m_cur == m_end)
        return fail_peeked(first ? "EOF while parsing an object" : "EOF while parsing a value");
    if (*m_cur == '"')
        return true;
    if (*m_cur == '}')
        return first ? true : fail_peeked("trailing comma");
    return fail_peeked("key must be a string");
}

// Takes the comma or closing brace after a member's value; more tells which it was. After a comma,
// start_member_key(false) has to check that a key follows.
bool TextSource::after_member(bool& more)
{
    skip_white_space();
    if (m_cur == m_end)
        return fail_peeked("EOF while parsing an object");
    if (*m_cur == ',') {
        ++m_cur;
        more = true;
        return true;
    }
    if (*m_cur == '}') {
        ++m_cur;
        more = false;
        return true;
    }
    return fail_peeked("expected `,` or `}`");
}

// Called before each element, and takes the comma itself, unlike the object steps, where
// after_member does. A closing bracket is tested first, which covers both the empty array and the
// regular end. In [1,] the second call takes the comma, then finds the bracket and fails. In [,1]
// the comma is left for the element's read to reject.
bool TextSource::start_element(bool first, bool& more)
{
    skip_white_space();
    if (m_cur == m_end)
        return fail_peeked("EOF while parsing a list");
    if (*m_cur == ']') {
        ++m_cur;
        more = false;
        return true;
    }
    if (!first) {
        if (*m_cur != ',')
            return fail_peeked("expected `,` or `]`");
        ++m_cur;
        skip_white_space();
        if (m_cur == m_end)
            return fail_peeked("EOF while parsing a value");
        if (*m_cur == ']')
            return fail_peeked("trailing comma");
    }
    more = true;
    return true;
}

// Builds a generic value by recursion, writing each child directly into its place in the parent.
// After a failure the output can hold the part read so far.
bool TextSource::read_any(Json& out)
{
    switch (peek()) {
    case Shape::Invalid:
        return fail_invalid_type("any value");
    case Shape::Null:
        out = nullptr;
        return parse_literal("null");
    case Shape::Bool: {
        bool value = false;
        if (!read_bool(value))
            return false;
        out = value;
        return true;
    }
    case Shape::Number: {
        Number number {};
        if (!parse_number(number))
            return false;
        switch (number.kind) {
        case Number::Kind::Unsigned:
            out = number.u;
            break;
        case Number::Kind::Signed:
            out = number.i;
            break;
        case Number::Kind::Float:
            out = number.f;
            break;
        }
        return true;
    }
    case Shape::String: {
        std::string text;
        if (!read_string(text))
            return false;
        out = std::move(text);
        return true;
    }
    case Shape::Array: {
        out = Json::array();
        auto& array = out.get_ref<Json::array_t&>();
        size_t count = 0;
        return for_each_element(
            [&](size_t) {
                // The reference to the new element stays valid during its read, because nested
                // reads add only to that element; the array itself grows again only for the next
                // one.
                array.emplace_back();
                return read_any(array.back());
            },
            count);
    }
    case Shape::Object: {
        out = Json::object();
        auto& object = out.get_ref<Json::object_t&>();
        return for_each_member([&](std::string_view key) {
            // A member given twice keeps its later value.
            return read_any(object[std::string(key)]);
        });
    }
    }
    return false;
}

// Checks and discards one value with the same parsing as a real read, so bad escapes, invalid
// UTF-8 and numbers out of range such as 1e400 fail here too. Shorter forms that only look for the
// closing bracket would let them through.
bool TextSource::skip()
{
    switch (peek()) {
    case Shape::Invalid:
        return fail_invalid_type("any value");
    case Shape::Null:
        return parse_literal("null");
    case Shape::Bool:
        return parse_literal(*m_cur == 't' ? "true" : "false");
    case Shape::Number: {
        Number number {};
        return parse_number(number);
    }
    case Shape::String: {
        std::string buffer;
        std::string_view text;
        return scan_string(buffer, text);
    }
    case Shape::Array: {
        size_t count = 0;
        return for_each_element([&](size_t) { return skip(); }, count);
    }
    case Shape::Object:
        return for_each_member([&](std::string_view) { return skip(); });
    }
    return false;
}

// Without this step a text such as "1 2" would pass as the number 1, as the reads stop right after
// their value.
bool TextSource::finish()
{
    skip_white_space();
    if (m_cur != m_end)
        return fail_peeked("trailing characters");
    return true;
}

// --- ValueSource --------------------------------------------------------------------

Shape ValueSource::peek() const
{
    switch (m_value->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return Shape::Null;
    case Json::value_t::boolean:
        return Shape::Bool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return Shape::Number;
    case Json::value_t::string:
        return Shape::String;
    case Json::value_t::array:
    case Json::value_t::binary:
        return Shape::Array;
    case Json::value_t::object:
        return Shape::Object;
    }
    return Shape::Null;
}

// Counts as TextSource::enter() does: the container that brings the depth to MAX_DEPTH is refused.
bool ValueSource::enter()
{
    if (++m_depth >= MAX_DEPTH)
        return fail("recursion limit exceeded");
    return true;
}

bool ValueSource::fail_invalid_type(std::string_view expected)
{
    return fail(invalid_type_text(describe_value(*m_value), expected));
}

bool ValueSource::read_string(std::string& out)
{
    if (!m_value->is_string())
        return fail_invalid_type("a string");
    out = m_value->get_ref<std::string const&>();
    return true;
}

bool ValueSource::read_bool(bool& out)
{
    if (!m_value->is_boolean())
        return fail_invalid_type("a boolean");
    out = m_value->get<bool>();
    return true;
}

bool ValueSource::read_unsigned(uint64_t& out, uint64_t max, std::string_view expected)
{
    // Must come before the signed test, because is_number_integer() is also true for unsigned
    // numbers, and reading a large one as int64_t would make it negative.
    if (m_value->is_number_unsigned()) {
        auto value = m_value->get<uint64_t>();
        if (value > max)
            return fail(invalid_value_text(describe_value(*m_value), expected));
        out = value;
        return true;
    }
    if (m_value->is_number_integer()) {
        auto value = m_value->get<int64_t>();
        // A signed number can still hold a value that is not negative, so it is accepted within
        // the range. The sign is tested first, as the cast would turn -1 into the uint64_t
        // maximum.
        if (value < 0 || static_cast<uint64_t>(value) > max)
            return fail(invalid_value_text(describe_value(*m_value), expected));
        out = static_cast<uint64_t>(value);
        return true;
    }
    return fail_invalid_type(expected);
}

// Integers are converted to double, as in the text reader.
bool ValueSource::read_double(double& out)
{
    if (!m_value->is_number())
        return fail_invalid_type("f64");
    out = m_value->get<double>();
    return true;
}

namespace {

    // Whether a value nests containers `remaining` or more levels deep. Stops descending
    // there, so the walk itself stays shallow.
    bool nests_deeper_than(Json const& value, int remaining)
    {
        // A scalar adds no level. With remaining at 1, [1] gives false and [[1]] gives true; at 0
        // any container, even an empty one, gives true.
        if (!value.is_structured())
            return false;
        if (remaining <= 0)
            return true;
        for (auto const& element : value) {
            if (nests_deeper_than(element, remaining - 1))
                return true;
        }
        return false;
    }

} // namespace

// Copies the whole value without calling enter() for its containers, so their depth is checked
// beforehand, and the output is unchanged when the check fails.
bool ValueSource::read_any(Json& out)
{
    // The levels still free: enter() allows MAX_DEPTH - 1 open containers, of which m_depth are in
    // use. With a limit of 10 and a depth of 3, six more levels pass and a seventh fails.
    if (nests_deeper_than(*m_value, MAX_DEPTH - 1 - m_depth))
        return fail("recursion limit exceeded");
    out = *m_value;
    return true;
}

} // namespace zephrin::json
