#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How a text of a consent question (the description, the command, the targets) is shown
// to the user, so that what the call would do can always be seen: the text a model
// writes may carry characters that move, hide or recolour the rest of it on a screen, or
// be long enough that the part that acts falls past what a dialog shows. Pure; any
// thread.
namespace zephrin::agent {

// The longest shown text, in characters, the elision mark included.
inline constexpr size_t CONSENT_TEXT_LIMIT = 300;

// The text with every character that a screen would not show as itself written as a
// visible escape: C0 controls ("\0", "\t", "\n", "\r", "\x1b", …), DEL ("\x7f"), C1
// controls, the bidirectional marks, embeddings, overrides and isolates, the line and
// paragraph separators, zero-width characters and white space other than the ASCII
// blank ("\u202E", "\u00A0", …), and the bytes of ill-formed UTF-8 ("\xff"); a backslash
// is written "\\", so that no escape can be written as text. A run of 8
// or more blanks is shown as its count ("[5000 spazi]"). A result longer than
// CONSENT_TEXT_LIMIT keeps its start and its end around a mark that says how many
// characters were left out; an escape is never cut.
std::string consent_display_text(std::string_view text);

} // namespace zephrin::agent
