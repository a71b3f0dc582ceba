/*
 * Cuts, measures and converts texts for the agent, with lengths in UTF-16 units while the bytes
 * stay UTF-8. The trimming and cutting helpers that return views point into the caller's text, so
 * that text must outlive them; the truncate_middle pair builds new strings from those views. The
 * stream decoder is the one part with state: bytes it holds back from one piece are joined to the
 * next, until finish() empties it.
 */
#include "agent/text/text.h"

#include "base/text/unicode.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace zephrin::agent {

namespace {

    constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

} // namespace

std::string_view trim(std::string_view text)
{
    // One pass can uncover more to remove: with a mark, a space and another mark in front, the
    // first pass takes the outer mark, the second the space and the inner one. The loop ends on a
    // pass that removes nothing.
    while (true) {
        auto trimmed = unicode::trim_white_space(text);
        if (trimmed.starts_with(BYTE_ORDER_MARK))
            trimmed.remove_prefix(BYTE_ORDER_MARK.size());
        if (trimmed.ends_with(BYTE_ORDER_MARK))
            trimmed.remove_suffix(BYTE_ORDER_MARK.size());
        if (trimmed.size() == text.size())
            return trimmed;
        text = trimmed;
    }
}

std::string_view truncate_utf16(std::string_view text, uint64_t limit) { return unicode::utf16_prefix(text, limit); }

std::string_view tail_utf16(std::string_view text, uint64_t limit)
{
    if (limit == 0)
        return text.substr(text.size());
    return unicode::utf16_suffix(text, limit);
}

uint64_t utf16_length(std::string_view text) { return unicode::utf16_length(text); }

std::string truncate_middle(std::string_view text, uint64_t max)
{
    uint64_t length = utf16_length(text);
    if (length <= max)
        return std::string(text);
    // With max 10 and 25 ASCII characters, the first 5 and the last 5 stay and the marker says 15.
    uint64_t half = max / 2;
    return fmt::format(
        "{}\n... [{} characters truncated] ...\n{}", truncate_utf16(text, half), length - max, tail_utf16(text, half));
}

std::string truncate_middle_after(uint64_t lead_units, std::string_view text, uint64_t max)
{
    uint64_t length = lead_units + utf16_length(text);
    if (length <= max)
        return std::string(text);
    // The lead uses up part of the head: with 8 lead units and max 30000, this text gives 14992
    // units of head and 15000 of tail. A lead longer than half leaves no head at all.
    uint64_t half = max / 2;
    return fmt::format("{}\n... [{} characters truncated] ...\n{}",
        truncate_utf16(text, half > lead_units ? half - lead_units : 0), length - max, tail_utf16(text, half));
}

std::string js_number_text(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    // Whole values below 1e21 are written out in full digits, where the shortest form could turn
    // to an exponent.
    if (value == std::trunc(value) && std::fabs(value) < 1e21)
        return fmt::format("{:.0f}", value);
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : fmt::format("{}", value);
}

std::string js_value_to_text(Json const* value)
{
    if (!value || value->is_null())
        return {};
    if (value->is_boolean())
        return value->get<bool>() ? "true" : "false";
    // Integers are printed from their own 64-bit type, since a double would round them beyond
    // 2^53: 9007199254740993 stays exact.
    if (value->is_number_integer() && value->is_number_unsigned())
        return std::to_string(value->get<uint64_t>());
    if (value->is_number_integer())
        return std::to_string(value->get<int64_t>());
    if (value->is_number())
        return js_number_text(value->get<double>());
    if (value->is_string())
        return value->get<std::string>();
    // Null elements give empty text but keep their comma, so [1,null,[2,3]] becomes "1,,2,3".
    if (value->is_array()) {
        std::string text;
        bool first = true;
        for (auto const& element : *value) {
            if (!first)
                text += ',';
            first = false;
            // Nested arrays flatten the same way; the depth is the parser's, which is bounded.
            text += js_value_to_text(&element);
        }
        return text;
    }
    return "[object Object]";
}

std::string Utf8StreamDecoder::decode(std::string_view piece)
{
    m_pending.append(piece);
    // Find where an incomplete character at the very end begins: a lead byte in the
    // last three whose sequence runs past the end.
    size_t keep_from = m_pending.size();
    // A character has at most four bytes, so an unfinished one has at most three here. For E2 82
    // the loop skips 82, finds that E2 needs three bytes with two present, and holds both back.
    for (size_t back = 1; back <= 3 && back <= m_pending.size(); ++back) {
        auto byte = static_cast<unsigned char>(m_pending[m_pending.size() - back]);
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte; the lead is further back
        size_t needed = unicode::utf8_sequence_length(byte);
        if (needed > back) {
            auto tail = std::string_view(m_pending).substr(m_pending.size() - back);
            // Only a tail that is a valid start of that character waits for more: an
            // ill-formed one is its own maximal subpart, shorter than the tail.
            auto step = unicode::utf8_step(tail);
            if (!step.valid && step.length == tail.size())
                keep_from = m_pending.size() - back;
        }
        break;
    }
    std::string text = unicode::decode_utf8_lossy(std::string_view(m_pending).substr(0, keep_from));
    m_pending.erase(0, keep_from);
    return text;
}

// What is still held can no longer be completed, so it decodes as ill-formed. Clearing it leaves
// the decoder ready for another stream.
std::string Utf8StreamDecoder::finish()
{
    std::string text = unicode::decode_utf8_lossy(m_pending);
    m_pending.clear();
    return text;
}

} // namespace zephrin::agent
