#pragma once

#include "base/json/json.h"

#include <cstdint>
#include <string>
#include <string_view>

// Text helpers every part of the agent shares. The agent measures texts the way its
// peers and the model's tooling do: in UTF-16 code units (a character above U+FFFF
// counts 2), and it never cuts inside a character. Texts are UTF-8.
namespace zephrin::agent {

// The text without Unicode white space and U+FEFF at either end.
std::string_view trim(std::string_view text);

// The longest prefix of at most `limit` UTF-16 units.
std::string_view truncate_utf16(std::string_view text, uint64_t limit);

// The shortest suffix of at least `limit` UTF-16 units (a two-unit character that
// straddles the cut stays whole, so it may hold one unit more).
std::string_view tail_utf16(std::string_view text, uint64_t limit);

uint64_t utf16_length(std::string_view text);

// Caps a text at `max` UTF-16 units around a marker that states how much was cut:
// head, "\n... [N characters truncated] ...\n", tail, with N = length - max. The
// marker is not counted against `max`.
std::string truncate_middle(std::string_view text, uint64_t max);
// The same cut of a text that a lead of `lead_units` ASCII units (one its reader puts
// before it) counts toward, without the lead: the lead and this text make exactly what
// truncate_middle makes of the two together.
std::string truncate_middle_after(uint64_t lead_units, std::string_view text, uint64_t max);

// The text a script gets when it turns a JSON value into a string: "" for none and null,
// "true"/"false", a number's shortest decimal form, a string itself, an array's
// elements joined by ",", "[object Object]".
std::string js_value_to_text(Json const* value);

// A number in the shortest decimal form that reads back the same; whole values without
// a decimal point.
std::string js_number_text(double value);

// Decodes a byte stream that arrives in pieces: a character split between two pieces
// is decoded once, whole; an ill-formed sequence becomes U+FFFD.
class Utf8StreamDecoder {
public:
    // The text of the piece, keeping back an incomplete character at its very end.
    std::string decode(std::string_view piece);
    // The text of what is still held back, at the end of the stream.
    std::string finish();

private:
    std::string m_pending;
};

} // namespace zephrin::agent
