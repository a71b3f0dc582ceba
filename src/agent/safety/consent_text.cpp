#include "agent/safety/consent_text.h"

#include "base/text/unicode.h"

#include <fmt/format.h>
#include <vector>

namespace zephrin::agent {

namespace {

    // A run of blanks this long is shown as its count: it only pushes the rest away.
    constexpr size_t BLANK_RUN = 8;
    // The end gets the larger share: a chained command that acts is appended there.
    // With the mark (at most 45 characters) the shown text stays within the limit.
    constexpr size_t HEAD_WIDTH = 110;
    constexpr size_t TAIL_WIDTH = 140;

    // One unit of the shown text: what is shown, how many characters that is, and how
    // many characters of the original text it stands for.
    struct Piece {
        std::string text;
        size_t width = 0;
        size_t source = 0;
    };

    bool is_invisible(char32_t c)
    {
        // Bidirectional marks, embeddings, overrides and isolates, which reorder what
        // follows them; the separators that break a line; the zero-width characters
        // and the byte-order mark, which show nothing.
        return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)
            || c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF || c == 0x00AD
            || c == 0x180E;
    }

    std::string escape(char32_t c)
    {
        switch (c) {
        case 0:
            return "\\0";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\\':
            return "\\\\";
        default:
            break;
        }
        if (c < 0x80)
            return fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        return fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    }

    std::vector<Piece> pieces_of(std::string_view text)
    {
        std::vector<Piece> pieces;
        size_t at = 0;
        while (at < text.size()) {
            if (text[at] == ' ') {
                size_t end = text.find_first_not_of(' ', at);
                size_t run = (end == std::string_view::npos ? text.size() : end) - at;
                if (run >= BLANK_RUN) {
                    auto shown = fmt::format(" [{} spazi] ", run);
                    pieces.push_back({ shown, shown.size(), run });
                } else {
                    for (size_t i = 0; i < run; ++i)
                        pieces.push_back({ " ", 1, 1 });
                }
                at += run;
                continue;
            }
            auto step = unicode::utf8_step(text.substr(at));
            if (!step.valid) {
                std::string shown;
                for (size_t i = 0; i < step.length; ++i)
                    shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at + i]));
                pieces.push_back({ shown, shown.size(), 1 });
            } else {
                char32_t c = step.code_point;
                // A backslash is escaped too, so that a written "\n" and an escaped line feed
                // read apart.
                bool hidden = c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_invisible(c)
                    || (c > 0x7F && unicode::is_white_space(c));
                if (hidden) {
                    auto shown = escape(c);
                    pieces.push_back({ shown, shown.size(), 1 });
                } else {
                    pieces.push_back({ std::string(text.substr(at, step.length)), 1, 1 });
                }
            }
            at += step.length;
        }
        return pieces;
    }

} // namespace

std::string consent_display_text(std::string_view text)
{
    auto pieces = pieces_of(text);
    size_t width = 0;
    size_t source = 0;
    for (auto const& piece : pieces) {
        width += piece.width;
        source += piece.source;
    }
    std::string shown;
    if (width <= CONSENT_TEXT_LIMIT) {
        for (auto const& piece : pieces)
            shown += piece.text;
        return shown;
    }
    size_t head = 0;
    size_t head_width = 0;
    size_t head_source = 0;
    while (head < pieces.size() && head_width + pieces[head].width <= HEAD_WIDTH) {
        head_width += pieces[head].width;
        head_source += pieces[head].source;
        ++head;
    }
    size_t tail = pieces.size();
    size_t tail_width = 0;
    size_t tail_source = 0;
    while (tail > head && tail_width + pieces[tail - 1].width <= TAIL_WIDTH) {
        --tail;
        tail_width += pieces[tail].width;
        tail_source += pieces[tail].source;
    }
    for (size_t i = 0; i < head; ++i)
        shown += pieces[i].text;
    shown += fmt::format(" \u2026 [{} caratteri omessi] \u2026 ", source - head_source - tail_source);
    for (size_t i = tail; i < pieces.size(); ++i)
        shown += pieces[i].text;
    return shown;
}

} // namespace zephrin::agent
