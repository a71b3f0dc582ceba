#include "core/pdf_export/text_shaping.h"

#include "base/log.h"
#include "base/unicode.h"

#include <algorithm>
#include <hb.h>
#include <optional>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>

namespace zephrin::pdf_export {

namespace {

    bool right_to_left_class(UCharDirection direction)
    {
        switch (direction) {
        case U_RIGHT_TO_LEFT:
        case U_RIGHT_TO_LEFT_ARABIC:
        case U_RIGHT_TO_LEFT_EMBEDDING:
        case U_RIGHT_TO_LEFT_OVERRIDE:
        case U_RIGHT_TO_LEFT_ISOLATE:
        case U_ARABIC_NUMBER:
            return true;
        default:
            return false;
        }
    }

    bool joins_previous(char32_t code_point)
    {
        auto category = u_charType(code_point);
        return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_COMBINING_SPACING_MARK;
    }

    bool ignorable(char32_t code_point) { return u_hasBinaryProperty(code_point, UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

} // namespace

uint8_t paragraph_level_of(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        auto step = unicode::utf8_step(text.substr(at));
        at += step.length;
        auto direction = u_charDirection(step.code_point);
        if (direction == U_LEFT_TO_RIGHT)
            return 0;
        if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC)
            return 1;
    }
    return 0;
}

void visual_order(std::span<uint8_t const> levels, std::span<int32_t> order)
{
    ubidi_reorderVisual(levels.data(), static_cast<int32_t>(levels.size()), order.data());
}

LineShaper::LineShaper(FontSet& fonts)
    : m_fonts(fonts)
{
}

LineShaper::~LineShaper()
{
    if (m_buffer)
        hb_buffer_destroy(m_buffer);
}

void LineShaper::shape(std::string_view line, Style style, uint8_t paragraph_level, std::vector<Glyph>& glyphs)
{
    m_line = line;
    m_glyphs = &glyphs;
    glyphs.clear();
    m_points.clear();
    m_points.reserve(line.size());
    for (size_t at = 0; at < line.size();) {
        auto step = unicode::utf8_step(line.substr(at));
        m_points.push_back({ step.code_point, static_cast<uint32_t>(at), static_cast<uint32_t>(step.length) });
        at += step.length;
    }
    auto levels = bidi_levels(paragraph_level);
    // Each character's face: the document's own when it has the character.
    m_faces.resize(m_points.size());
    size_t primary = m_fonts.primary(style);
    for (size_t i = 0; i < m_points.size(); ++i) {
        char32_t c = m_points[i].value;
        std::optional<size_t> face;
        if (i > 0 && (ignorable(c) || joins_previous(c))
            && (ignorable(c) || m_fonts.face(m_faces[i - 1]).nominal_glyph(c)))
            face = m_faces[i - 1];
        // A space after a character of another face stays in that face: one run (and
        // one shaping) a line rather than one a word.
        else if (i > 0 && c == U' ' && m_faces[i - 1] != primary && m_fonts.face(m_faces[i - 1]).nominal_glyph(c))
            face = m_faces[i - 1];
        else
            face = m_fonts.face_for(style, c);
        if (!face) {
            if (m_missing.insert(c).second)
                log::warn("pdf_export", "No installed font has U+{:04X}; it is drawn as the missing-glyph box",
                    static_cast<uint32_t>(c));
            face = primary;
        }
        m_faces[i] = static_cast<uint32_t>(*face);
    }
    // Runs of one face and one level.
    for (size_t start = 0; start < m_points.size();) {
        size_t end = start + 1;
        uint8_t level = levels.empty() ? 0 : levels[start];
        while (end < m_points.size() && m_faces[end] == m_faces[start] && (levels.empty() ? 0 : levels[end]) == level)
            ++end;
        m_fonts.mark_used(m_faces[start]);
        if (m_faces[start] == primary)
            map_run(start, end, level);
        else
            shape_run(start, end, level);
        start = end;
    }
}

std::vector<uint8_t> LineShaper::bidi_levels(uint8_t paragraph_level) const
{
    bool any = paragraph_level != 0 || std::ranges::any_of(m_points, [](CodePoint const& p) {
        return right_to_left_class(u_charDirection(p.value));
    });
    if (!any)
        return {};
    std::u16string text;
    text.reserve(m_points.size());
    for (auto const& point : m_points) {
        if (point.value > 0xFFFF) {
            text += static_cast<char16_t>(0xD7C0 + (point.value >> 10));
            text += static_cast<char16_t>(0xDC00 | (point.value & 0x3FF));
        } else {
            text += static_cast<char16_t>(point.value);
        }
    }
    std::vector<uint8_t> levels(m_points.size(), paragraph_level);
    UErrorCode status = U_ZERO_ERROR;
    UBiDi* bidi = ubidi_openSized(static_cast<int32_t>(text.size()), 0, &status);
    ubidi_setPara(bidi, reinterpret_cast<UChar const*>(text.data()), static_cast<int32_t>(text.size()), paragraph_level,
        nullptr, &status);
    UBiDiLevel const* unit_levels = U_SUCCESS(status) ? ubidi_getLevels(bidi, &status) : nullptr;
    if (unit_levels && U_SUCCESS(status)) {
        size_t unit = 0;
        for (size_t i = 0; i < m_points.size(); ++i) {
            levels[i] = unit_levels[unit];
            unit += m_points[i].value > 0xFFFF ? 2 : 1;
        }
    }
    ubidi_close(bidi);
    return levels;
}

// The document's own faces draw each character with its own glyph and width, as they
// always have, so a document in them keeps its layout.
void LineShaper::map_run(size_t start, size_t end, uint8_t level)
{
    FontFace& face = m_fonts.face(m_faces[start]);
    for (size_t i = start; i < end; ++i) {
        char32_t c = m_points[i].value;
        if (level % 2 == 1)
            c = u_charMirror(c);
        auto glyph = face.nominal_glyph(c);
        if (!glyph && c != m_points[i].value) {
            c = m_points[i].value;
            glyph = face.nominal_glyph(c);
        }
        if (!glyph && ignorable(c))
            continue;
        auto text = m_line.substr(m_points[i].offset, m_points[i].length);
        uint32_t id = 0;
        if (!glyph)
            id = face.id_of_its_own(m_points[i].value, 0, text);
        else if (c != m_points[i].value)
            // A bracket drawn mirrored keeps its own text, apart from the glyph's where
            // it is not mirrored.
            id = face.id_of_its_own(m_points[i].value, *glyph, text);
        else
            id = *glyph;
        face.use(id, text);
        float advance = face.width(id);
        m_glyphs->push_back({ m_faces[start], id, m_points[i].offset, level, advance, 0, 0 });
    }
}

void LineShaper::shape_run(size_t start, size_t end, uint8_t level)
{
    FontFace& face = m_fonts.face(m_faces[start]);
    if (!m_buffer)
        m_buffer = hb_buffer_create();
    hb_buffer_t* buffer = m_buffer;
    hb_buffer_clear_contents(buffer);
    uint32_t from = m_points[start].offset;
    uint32_t to = end < m_points.size() ? m_points[end].offset : static_cast<uint32_t>(m_line.size());
    hb_buffer_add_utf8(buffer, m_line.data(), static_cast<int>(m_line.size()), from, static_cast<int>(to - from));
    hb_buffer_set_direction(buffer, level % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(face.font(), buffer, nullptr, 0);
    unsigned count = 0;
    hb_glyph_info_t const* infos = hb_buffer_get_glyph_infos(buffer, &count);
    hb_glyph_position_t const* positions = hb_buffer_get_glyph_positions(buffer, &count);
    float scale = 1000.0f / static_cast<float>(face.units_per_em());
    auto& glyphs = *m_glyphs;
    size_t first = glyphs.size();
    for (unsigned i = 0; i < count; ++i) {
        face.width(infos[i].codepoint);
        glyphs.push_back({ m_faces[start], infos[i].codepoint, infos[i].cluster, level,
            static_cast<float>(positions[i].x_advance) * scale, static_cast<float>(positions[i].x_offset) * scale,
            static_cast<float>(positions[i].y_offset) * scale });
    }
    // Right-to-left glyphs come in the order they are drawn; the line keeps the order
    // they are read, and turns them back when it draws them.
    if (level % 2 == 1)
        std::reverse(glyphs.begin() + static_cast<ptrdiff_t>(first), glyphs.end());
    // Each glyph stands for its cluster's text: the first glyph of a cluster for all
    // of it (a ligature for several characters), the others for nothing new.
    for (size_t g = first; g < glyphs.size(); ++g) {
        auto const& glyph = glyphs[g];
        if (g > first && glyphs[g - 1].cluster == glyph.cluster)
            continue;
        size_t next = to;
        for (size_t h = g + 1; h < glyphs.size(); ++h) {
            if (glyphs[h].cluster != glyph.cluster) {
                next = glyphs[h].cluster;
                break;
            }
        }
        if (glyph.id == 0) {
            face.use(0, "\uFFFD");
            continue;
        }
        auto text = m_line.substr(glyph.cluster, next > glyph.cluster ? next - glyph.cluster : 0);
        // Readers of the file turn a right-to-left word around character by character,
        // the characters of a ligature with them: those are given in the order they
        // are drawn, so they come out in the order they are read.
        if (level % 2 == 1 && unicode::utf8_step(text).length < text.size()) {
            auto points = unicode::decode_utf8_code_points(text);
            std::ranges::reverse(points);
            face.use(glyph.id, unicode::encode_utf8(points));
        } else {
            face.use(glyph.id, text);
        }
    }
}

} // namespace zephrin::pdf_export
