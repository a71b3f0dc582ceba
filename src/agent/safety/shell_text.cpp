#include "agent/safety/shell_text.h"

#include "base/text/percent.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

namespace zephrin::agent::shell_text {

namespace {

    // Brace expansion walks a word once for each brace it finds; a longer word with an
    // unquoted brace is not expanded, and the reader treats it as a word it cannot know.
    constexpr size_t MAX_BRACED_WORD = 4096;

    bool is_octal(char c) { return c >= '0' && c <= '7'; }

    // Reads up to `limit` digits of `base` from text at `at`; the number of digits read.
    size_t read_digits(std::string_view text, size_t at, size_t limit, int base, uint32_t& value)
    {
        size_t count = 0;
        value = 0;
        while (count < limit && at + count < text.size()) {
            int digit = base == 8 ? (is_octal(text[at + count]) ? text[at + count] - '0' : -1)
                                  : hex_digit_value(text[at + count]);
            if (digit < 0)
                break;
            value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
            ++count;
        }
        return count;
    }

    enum class EscapeStyle {
        AnsiC, // $'…': octal without a leading zero, \cX, \' and \"
        Echo, // echo -e and printf %b: octal after \0, \c ends all output
        PrintfFormat, // a printf format: octal without a leading zero, \" kept as '"'
    };

    struct EscapeResult {
        bool stop = false; // \c in the echo style: nothing more is written
    };

    // Decodes `text` into `out` in one of the three escape styles.
    EscapeResult decode_escapes(std::string_view text, EscapeStyle style, std::string& out)
    {
        size_t i = 0;
        while (i < text.size()) {
            char c = text[i];
            if (c != '\\' || i + 1 >= text.size()) {
                out += c;
                ++i;
                continue;
            }
            char e = text[i + 1];
            i += 2;
            uint32_t value = 0;
            switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'e':
            case 'E':
                out += '\x1b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                size_t digits = read_digits(text, i, 2, 16, value);
                if (digits == 0) {
                    out += "\\x";
                    break;
                }
                out += static_cast<char>(value);
                i += digits;
                break;
            }
            case 'u':
            case 'U': {
                size_t digits = read_digits(text, i, e == 'u' ? 4 : 8, 16, value);
                if (digits == 0) {
                    out += '\\';
                    out += e;
                    break;
                }
                unicode::append_utf8(out, value <= 0x10FFFF ? static_cast<char32_t>(value) : U'\uFFFD');
                i += digits;
                break;
            }
            case 'c':
                if (style == EscapeStyle::AnsiC && i < text.size()) {
                    out += static_cast<char>(text[i] & 0x1F);
                    ++i;
                    break;
                }
                if (style != EscapeStyle::AnsiC)
                    return { .stop = true };
                out += "\\c";
                break;
            case '\'':
            case '"':
            case '?':
                if (style == EscapeStyle::Echo) {
                    out += '\\';
                    out += e;
                } else {
                    out += e;
                }
                break;
            default:
                if (style == EscapeStyle::Echo && e == '0') {
                    size_t digits = read_digits(text, i, 3, 8, value);
                    out += static_cast<char>(value & 0xFF);
                    i += digits;
                } else if (style != EscapeStyle::Echo && is_octal(e)) {
                    size_t digits = read_digits(text, i - 1, 3, 8, value);
                    out += static_cast<char>(value & 0xFF);
                    i += digits - 1;
                } else {
                    out += '\\';
                    out += e;
                }
                break;
            }
        }
        return {};
    }

    // An integer as printf reads its argument: decimal, 0x hexadecimal, 0 octal, or the
    // code of the character after a quotation mark; an empty text is 0.
    std::optional<long long> printf_integer(std::string_view text)
    {
        if (text.empty())
            return 0;
        if (text[0] == '\'' || text[0] == '"')
            return text.size() > 1 ? static_cast<unsigned char>(text[1]) : 0;
        bool negative = false;
        size_t at = 0;
        if (text[0] == '+' || text[0] == '-') {
            negative = text[0] == '-';
            ++at;
        }
        int base = 10;
        if (text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
            base = 16;
            at += 2;
        } else if (text.size() > at + 1 && text[at] == '0') {
            base = 8;
        }
        long long value = 0;
        auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value, base);
        if (error != std::errc() || end != text.data() + text.size() || at == text.size())
            return std::nullopt;
        return negative ? -value : value;
    }

    std::string pad(std::string text, size_t width, bool left)
    {
        if (text.size() >= width)
            return text;
        std::string fill(width - text.size(), ' ');
        return left ? text + fill : fill + text;
    }

    enum class Sequence {
        NotOne, // the body is no sequence expression
        TooMany,
        Expanded,
    };

    std::optional<long long> decimal(std::string_view text)
    {
        size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        if (at >= text.size() || text.size() > 18)
            return std::nullopt;
        long long value = 0;
        auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return text[0] == '-' ? -value : value;
    }

    // {x..y} or {x..y..step}, x and y both integers or both single letters: the words
    // the expression between `open` and `close` gives, added to `out`.
    Sequence expand_sequence(
        BracedWord const& word, size_t open, size_t close, std::vector<BracedWord>& out, size_t max_words)
    {
        auto body = std::string_view(word.text).substr(open + 1, close - open - 1);
        auto first_dots = body.find("..");
        if (first_dots == std::string_view::npos)
            return Sequence::NotOne;
        auto from = body.substr(0, first_dots);
        auto to = body.substr(first_dots + 2);
        long long step = 1;
        if (auto second = to.find(".."); second != std::string_view::npos) {
            auto parsed = decimal(to.substr(second + 2));
            if (!parsed)
                return Sequence::NotOne;
            step = *parsed == 0 ? 1 : (*parsed < 0 ? -*parsed : *parsed);
            to = to.substr(0, second);
        }
        auto letter = [](std::string_view t) {
            return t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
        };
        std::vector<std::string> items;
        auto add = [&](std::string item) {
            items.push_back(std::move(item));
            return items.size() <= max_words;
        };
        if (letter(from) && letter(to)) {
            long long const a = from[0];
            long long const b = to[0];
            long long const direction = a <= b ? 1 : -1;
            for (long long c = a; direction > 0 ? c <= b : c >= b; c += direction * step) {
                if (!add(std::string(1, static_cast<char>(c))))
                    return Sequence::TooMany;
            }
        } else if (auto a = decimal(from), b = decimal(to); a && b) {
            // A leading zero on either end pads every number to the longer end's width.
            auto padded = [](std::string_view t) {
                size_t at = (t[0] == '-' || t[0] == '+') ? 1 : 0;
                return t.size() > at + 1 && t[at] == '0';
            };
            size_t const width = padded(from) || padded(to) ? std::max(from.size(), to.size()) : 0;
            long long const direction = *a <= *b ? 1 : -1;
            for (long long n = *a; direction > 0 ? n <= *b : n >= *b; n += direction * step) {
                std::string digits = std::to_string(n < 0 ? -n : n);
                size_t const wanted = width > 0 ? width - (n < 0 ? 1 : 0) : 0;
                if (digits.size() < wanted)
                    digits.insert(0, wanted - digits.size(), '0');
                if (!add((n < 0 ? "-" : "") + digits))
                    return Sequence::TooMany;
            }
        } else {
            return Sequence::NotOne;
        }
        for (auto& item : items) {
            BracedWord expanded;
            expanded.text = word.text.substr(0, open) + item + word.text.substr(close + 1);
            expanded.marks
                = word.marks.substr(0, open) + std::string(item.size(), LITERAL) + word.marks.substr(close + 1);
            out.push_back(std::move(expanded));
        }
        return Sequence::Expanded;
    }

    // Expands the first brace expression of the word and then each result again; false
    // once more than max_words would come out.
    bool expand_into(BracedWord const& word, std::vector<BracedWord>& out, size_t max_words, int depth)
    {
        if (out.size() > max_words || depth > 64)
            return false;
        auto active = [&](size_t i, char c) { return word.text[i] == c && word.marks[i] == LITERAL; };
        for (size_t open = 0; open < word.text.size(); ++open) {
            if (!active(open, '{'))
                continue;
            int level = 0;
            std::vector<size_t> commas;
            size_t close = std::string::npos;
            for (size_t i = open; i < word.text.size(); ++i) {
                if (word.text[i] == '\\' && word.marks[i] == LITERAL) {
                    ++i;
                    continue;
                }
                if (active(i, '{')) {
                    ++level;
                } else if (active(i, '}')) {
                    if (--level == 0) {
                        close = i;
                        break;
                    }
                } else if (active(i, ',') && level == 1) {
                    commas.push_back(i);
                }
            }
            // An unclosed brace is text; a brace after it may still expand.
            if (close == std::string::npos)
                continue;
            if (commas.empty()) {
                std::vector<BracedWord> generated;
                switch (expand_sequence(word, open, close, generated, max_words)) {
                case Sequence::NotOne:
                    continue;
                case Sequence::TooMany:
                    return false;
                case Sequence::Expanded:
                    for (auto const& item : generated) {
                        if (!expand_into(item, out, max_words, depth + 1))
                            return false;
                    }
                    return true;
                }
            }
            size_t start = open + 1;
            commas.push_back(close);
            for (size_t comma : commas) {
                BracedWord alternative;
                alternative.text
                    = word.text.substr(0, open) + word.text.substr(start, comma - start) + word.text.substr(close + 1);
                alternative.marks = word.marks.substr(0, open) + word.marks.substr(start, comma - start)
                    + word.marks.substr(close + 1);
                if (!expand_into(alternative, out, max_words, depth + 1))
                    return false;
                start = comma + 1;
            }
            return true;
        }
        out.push_back(word);
        return out.size() <= max_words;
    }

} // namespace

std::string decode_ansi_c(std::string_view body)
{
    std::string out;
    decode_escapes(body, EscapeStyle::AnsiC, out);
    if (auto nul = out.find('\0'); nul != std::string::npos)
        out.resize(nul);
    return out;
}

std::optional<std::string> echo_output(std::span<std::string const> arguments)
{
    bool newline = true;
    std::optional<bool> escapes;
    size_t at = 0;
    for (; at < arguments.size(); ++at) {
        auto const& word = arguments[at];
        if (word.size() < 2 || word[0] != '-'
            || !std::all_of(word.begin() + 1, word.end(), [](char c) { return c == 'n' || c == 'e' || c == 'E'; }))
            break;
        for (char c : std::string_view(word).substr(1)) {
            if (c == 'n')
                newline = false;
            else
                escapes = c == 'e';
        }
    }
    std::string joined;
    for (size_t i = at; i < arguments.size(); ++i) {
        if (i > at)
            joined += ' ';
        joined += arguments[i];
    }
    if (!escapes) {
        if (joined.find('\\') != std::string::npos)
            return std::nullopt;
        escapes = false;
    }
    std::string out;
    if (*escapes) {
        if (decode_escapes(joined, EscapeStyle::Echo, out).stop)
            return out;
    } else {
        out = std::move(joined);
    }
    if (newline)
        out += '\n';
    return out;
}

std::optional<std::string> printf_output(
    std::string_view format, std::span<std::string const> arguments, size_t max_bytes)
{
    std::string out;
    size_t next = 0;
    auto argument = [&]() -> std::string_view {
        return next < arguments.size() ? std::string_view(arguments[next++]) : std::string_view {};
    };
    for (;;) {
        size_t const consumed_before = next;
        size_t i = 0;
        while (i < format.size()) {
            char c = format[i];
            if (c == '\\') {
                size_t end = i + 1;
                // One escape at a time: its length is what decode_escapes reads.
                if (end < format.size()) {
                    char e = format[end];
                    ++end;
                    uint32_t ignored = 0;
                    if (e == 'x')
                        end += read_digits(format, end, 2, 16, ignored);
                    else if (e == 'u')
                        end += read_digits(format, end, 4, 16, ignored);
                    else if (e == 'U')
                        end += read_digits(format, end, 8, 16, ignored);
                    else if (is_octal(e))
                        end += read_digits(format, end, 2, 8, ignored);
                }
                if (decode_escapes(format.substr(i, end - i), EscapeStyle::PrintfFormat, out).stop)
                    return out;
                i = end;
                continue;
            }
            if (c != '%') {
                out += c;
                ++i;
                continue;
            }
            size_t at = i + 1;
            if (at < format.size() && format[at] == '%') {
                out += '%';
                i = at + 1;
                continue;
            }
            bool left = false;
            std::string flags;
            while (at < format.size() && std::string_view("-+ #0").find(format[at]) != std::string_view::npos) {
                left |= format[at] == '-';
                flags += format[at++];
            }
            size_t width = 0;
            while (at < format.size() && format[at] >= '0' && format[at] <= '9')
                width = std::min<size_t>(width * 10 + static_cast<size_t>(format[at++] - '0'), max_bytes + 1);
            std::optional<size_t> precision;
            if (at < format.size() && format[at] == '.') {
                ++at;
                precision = 0;
                while (at < format.size() && format[at] >= '0' && format[at] <= '9')
                    precision
                        = std::min<size_t>(*precision * 10 + static_cast<size_t>(format[at++] - '0'), max_bytes + 1);
            }
            if (at >= format.size())
                return std::nullopt;
            char conversion = format[at];
            i = at + 1;
            std::string piece;
            switch (conversion) {
            case 's':
                piece = argument();
                break;
            case 'b': {
                auto text = argument();
                if (decode_escapes(text, EscapeStyle::Echo, piece).stop) {
                    out += pad(std::move(piece), width, left);
                    return out;
                }
                break;
            }
            case 'c': {
                auto text = argument();
                piece = text.substr(0, 1);
                break;
            }
            case 'd':
            case 'i': {
                auto value = printf_integer(argument());
                if (!value || width > 4096 || (precision && *precision > 4096))
                    return std::nullopt;
                std::string spec_text = "%" + flags + (width ? std::to_string(width) : "")
                    + (precision ? "." + std::to_string(*precision) : "") + "lld";
                std::string buffer(width + (precision ? *precision : 0) + 32, '\0');
                int written = std::snprintf(buffer.data(), buffer.size(), spec_text.c_str(), *value);
                if (written < 0)
                    return std::nullopt;
                buffer.resize(static_cast<size_t>(written));
                out += buffer;
                continue;
            }
            default:
                return std::nullopt;
            }
            if (precision && conversion != 'c')
                piece.resize(std::min(piece.size(), *precision));
            out += pad(std::move(piece), width, left);
            if (out.size() > max_bytes)
                return std::nullopt;
        }
        if (out.size() > max_bytes)
            return std::nullopt;
        // The format is used again while arguments are left, unless it took none.
        if (next >= arguments.size() || next == consumed_before)
            break;
    }
    return out;
}

std::optional<std::vector<BracedWord>> expand_braces(BracedWord const& word, size_t max_words)
{
    bool any = false;
    for (size_t i = 0; i < word.text.size(); ++i)
        any |= word.text[i] == '{' && word.marks[i] == LITERAL;
    if (!any)
        return std::vector<BracedWord> { word };
    if (word.text.size() > MAX_BRACED_WORD)
        return std::nullopt;
    std::vector<BracedWord> out;
    if (!expand_into(word, out, max_words, 0) || out.size() > max_words)
        return std::nullopt;
    return out;
}

} // namespace zephrin::agent::shell_text
