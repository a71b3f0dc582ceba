#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a shell makes of a text without running anything: the escapes of $'…' quotes,
// the output of echo and printf, and brace expansion. The command reader judges a
// command by these results, so a name spelt through an escape or a brace is read as
// the name it becomes. Pure functions; any thread.
namespace zephrin::agent::shell_text {

// The text of a $'…' quote (without the quotes) with its escapes decoded as bash does:
// \a \b \e \E \f \n \r \t \v \\ \' \" \?, octal \NNN, \xHH, \uHHHH, \UHHHHHHHH and
// control characters \cX. A NUL ends the text, as it ends the word in bash.
std::string decode_ansi_c(std::string_view body);

// What bash's echo builtin writes for these arguments (its own -n, -e and -E options
// read from the front). None when the output depends on the shell: a backslash without
// -e or -E, which sh's echo would read as an escape and bash's would not.
std::optional<std::string> echo_output(std::span<std::string const> arguments);

// What printf writes for a format and its arguments: escapes, %%, and the %s, %b, %c,
// %d and %i conversions with flags, width and precision, the format reused until the
// arguments run out. None for any other conversion, a width or precision taken from an
// argument, a number that does not parse, or an output above `max_bytes`.
std::optional<std::string> printf_output(
    std::string_view format, std::span<std::string const> arguments, size_t max_bytes);

// A word with one mark a byte: where the byte came from, since only braces and commas
// written unquoted expand, and glob characters expand unless they were quoted.
inline constexpr char QUOTED = 'q';
inline constexpr char LITERAL = 'l';
inline constexpr char EXPANDED = 'e';
struct BracedWord {
    std::string text;
    std::string marks;
};

// Brace expansion of one word: the words in order, each with its marks. None when the
// expansion would give more than `max_words` words or the word is too long to expand
// in bounded time. A word without an expansion comes back alone.
std::optional<std::vector<BracedWord>> expand_braces(BracedWord const& word, size_t max_words);

} // namespace zephrin::agent::shell_text
