#include "core/pdf_export/text_shaping.h"

#include "base/log.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <cmath>
#include <hb.h>
#include <optional>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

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

    bool ignorable(char32_t code_point) { return u_hasBinaryProperty(code_point, UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

    // Whether a cluster asks to be an emoji picture rather than a symbol of the text: a
    // character shown as an emoji unless asked otherwise, or one followed by the emoji
    // selector, a keycap, a flag, a skin tone or a tag sequence.
    bool emoji_presentation(std::span<char32_t const> cluster)
    {
        if (cluster.empty() || std::ranges::find(cluster, U'\uFE0E') != cluster.end())
            return false;
        for (char32_t c : cluster) {
            if (c == U'\uFE0F' || c == U'\u20E3' || (c >= 0xE0020 && c <= 0xE007F)
                || u_hasBinaryProperty(c, UCHAR_EMOJI_MODIFIER) || u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR))
                return true;
        }
        return u_hasBinaryProperty(cluster.front(), UCHAR_EMOJI_PRESENTATION);
    }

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
    // A face that turns out unable to draw a glyph of the line is dropped, and the line
    // shaped again without it; each round drops one face, so the rounds end.
    while (!shape_once(line, style, paragraph_level, glyphs)) { }
}

bool LineShaper::shape_once(std::string_view line, Style style, uint8_t paragraph_level, std::vector<Glyph>& glyphs)
{
    m_line = line;
    m_style = style;
    m_glyphs = &glyphs;
    glyphs.clear();
    m_points.clear();
    m_points.reserve(line.size());
    size_t primary = m_fonts.primary(style);
    FontFace& primary_face = m_fonts.face(primary);
    // A line of characters the document's own face has, each a cluster of its own
    // (most text): drawn as it always was, without choosing faces.
    bool simple = true;
    for (size_t at = 0; at < line.size();) {
        auto step = unicode::utf8_step(line.substr(at));
        m_points.push_back({ step.code_point, static_cast<uint32_t>(at), static_cast<uint32_t>(step.length) });
        at += step.length;
        simple = simple && u_getIntPropertyValue(step.code_point, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_OTHER
            && primary_face.nominal_glyph(step.code_point);
    }
    auto levels = bidi_levels(paragraph_level);
    auto level_at = [&](size_t i) { return levels.empty() ? uint8_t(0) : levels[i]; };
    m_faces.assign(m_points.size(), static_cast<uint32_t>(primary));
    m_scripts.assign(m_points.size(), USCRIPT_COMMON);
    m_cluster_starts.clear();
    if (!simple)
        choose_faces(style);
    // Runs of one face, one level and one script, each shaped at once.
    for (size_t start = 0; start < m_points.size();) {
        size_t end = start + 1;
        uint8_t level = level_at(start);
        while (end < m_points.size() && m_faces[end] == m_faces[start] && level_at(end) == level
            && m_scripts[end] == m_scripts[start])
            ++end;
        if (m_faces[start] != primary) {
            if (!shape_run(start, end, level))
                return false;
        } else if (simple) {
            map_run(start, end, level);
        } else {
            // The document's faces draw a character of its own as they always have,
            // and shape only the clusters of several (a letter and its marks).
            auto cluster_end = [&](size_t point) {
                size_t next = point + 1;
                while (next < end && !starts_cluster(next))
                    ++next;
                return next;
            };
            for (size_t from = start; from < end;) {
                size_t to = cluster_end(from);
                if (to - from > 1) {
                    if (!shape_run(from, to, level))
                        return false;
                } else {
                    while (to < end && cluster_end(to) - to == 1)
                        ++to;
                    map_run(from, to, level);
                }
                from = to;
            }
        }
        m_fonts.mark_used(m_faces[start]);
        start = end;
    }
    return true;
}

bool LineShaper::starts_cluster(size_t point) const
{
    return std::ranges::binary_search(m_cluster_starts, static_cast<uint32_t>(point));
}

void LineShaper::find_clusters()
{
    // Grapheme clusters after the rules of Unicode's text segmentation, as far as
    // choosing a face needs them: marks, joiners and modifiers stay with their base,
    // the characters around a zero width joiner of an emoji sequence together, flags
    // as pairs of regional indicators, Hangul syllables of conjoining letters whole.
    int previous = -1;
    size_t indicators = 0;
    for (size_t i = 0; i < m_points.size(); ++i) {
        char32_t c = m_points[i].value;
        int current = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
        bool joins = false;
        if (i > 0) {
            char32_t before = m_points[i - 1].value;
            joins = current == U_GCB_EXTEND || current == U_GCB_ZWJ || current == U_GCB_SPACING_MARK
                || previous == U_GCB_PREPEND
                || (before == 0x200D && u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC))
                || (current == U_GCB_REGIONAL_INDICATOR && previous == U_GCB_REGIONAL_INDICATOR && indicators % 2 == 1)
                || (previous == U_GCB_L
                    && (current == U_GCB_L || current == U_GCB_V || current == U_GCB_LV || current == U_GCB_LVT))
                || ((previous == U_GCB_LV || previous == U_GCB_V) && (current == U_GCB_V || current == U_GCB_T))
                || ((previous == U_GCB_LVT || previous == U_GCB_T) && current == U_GCB_T);
        }
        if (!joins)
            m_cluster_starts.push_back(static_cast<uint32_t>(i));
        indicators = current == U_GCB_REGIONAL_INDICATOR ? (joins ? indicators + 1 : 1) : 0;
        previous = current;
    }
}

void LineShaper::choose_faces(Style style)
{
    find_clusters();
    size_t clusters = m_cluster_starts.size();
    auto cluster_end = [&](size_t k) { return k + 1 < clusters ? m_cluster_starts[k + 1] : m_points.size(); };
    // Each cluster's script; a cluster of characters every script uses (spaces,
    // punctuation, digits, emoji) belongs to the script around it.
    std::vector<UScriptCode> scripts(clusters, USCRIPT_COMMON);
    std::vector<bool> neutral(clusters, true);
    for (size_t k = 0; k < clusters; ++k) {
        UErrorCode status = U_ZERO_ERROR;
        UScriptCode script = uscript_getScript(m_points[m_cluster_starts[k]].value, &status);
        if (U_SUCCESS(status) && script != USCRIPT_COMMON && script != USCRIPT_INHERITED) {
            scripts[k] = script;
            neutral[k] = false;
        }
    }
    std::optional<UScriptCode> last;
    for (size_t k = 0; k < clusters; ++k) {
        if (!neutral[k])
            last = scripts[k];
        else if (last)
            scripts[k] = *last;
    }
    for (size_t k = clusters; k > 0; --k) {
        if (!neutral[k - 1])
            last = scripts[k - 1];
        else if (scripts[k - 1] == USCRIPT_COMMON && last)
            scripts[k - 1] = *last;
    }

    size_t primary = m_fonts.primary(style);
    std::vector<char32_t> wanted;
    std::vector<char32_t> cluster;
    auto characters_of = [&](size_t from, size_t to, bool only_script, bool with_ignorables = false) {
        wanted.clear();
        for (size_t k = from; k < to; ++k) {
            if (only_script && neutral[k])
                continue;
            for (size_t i = m_cluster_starts[k]; i < cluster_end(k); ++i) {
                // Joiners and selectors are the shaper's to read; a face need not have them.
                if (with_ignorables || !ignorable(m_points[i].value))
                    wanted.push_back(m_points[i].value);
            }
        }
        std::ranges::sort(wanted);
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    };
    std::optional<size_t> previous;
    for (size_t run_start = 0; run_start < clusters;) {
        size_t run_end = run_start + 1;
        while (run_end < clusters && scripts[run_end] == scripts[run_start])
            ++run_end;
        // A run of one script is drawn in one face wherever one face has all of it, so
        // its letters join and its marks sit where that face puts them.
        characters_of(run_start, run_end, true);
        std::optional<size_t> run_face;
        int script_key = static_cast<int>(scripts[run_start]) * 4 + style;
        if (!wanted.empty()) {
            // The face of the run before when it has this one too (a Japanese line
            // stays in one face across kana and kanji), else the face this script
            // had last.
            if (!m_fonts.covers(primary, wanted) && previous && !m_fonts.colour(*previous)
                && m_fonts.covers(*previous, wanted))
                run_face = previous;
            else if (auto known = m_script_faces.find(script_key); known != m_script_faces.end())
                run_face = m_fonts.face_covering(style, wanted, known->second);
            else
                run_face = m_fonts.face_covering(style, wanted);
            if (run_face)
                m_script_faces[script_key] = *run_face;
        }
        for (size_t k = run_start; k < run_end; ++k) {
            std::optional<size_t> face;
            if (run_face && !neutral[k]) {
                face = run_face;
            } else {
                // Spaces, punctuation and emoji stay in the face of their run, or of
                // the cluster before, where it has them. A cluster goes first to a face
                // that has every character of it, its selectors and joiners too: a
                // keycap's digit is in the document's face, but only a face made for
                // the keycap has the selector that asks for it, and draws it whole.
                size_t selectors = 0;
                cluster.clear();
                for (size_t i = m_cluster_starts[k]; i < cluster_end(k); ++i) {
                    selectors += ignorable(m_points[i].value);
                    cluster.push_back(m_points[i].value);
                }
                bool mixed = selectors > 0 && selectors < cluster.size();
                // An emoji goes to a colour face first, the whole sequence to one glyph.
                if (emoji_presentation(cluster)) {
                    characters_of(k, k + 1, false, true);
                    face = m_fonts.colour_face_covering(style, wanted);
                    if (!face && mixed) {
                        characters_of(k, k + 1, false, false);
                        face = m_fonts.colour_face_covering(style, wanted);
                    }
                }
                for (bool with_ignorables : { true, false }) {
                    if (face)
                        break;
                    if (with_ignorables && !mixed)
                        continue;
                    characters_of(k, k + 1, false, with_ignorables);
                    if (run_face && !m_fonts.colour(*run_face) && m_fonts.covers(*run_face, wanted))
                        face = run_face;
                    else if (previous && !m_fonts.colour(*previous) && m_fonts.covers(*previous, wanted))
                        face = previous;
                    else
                        face = m_fonts.face_covering(style, wanted);
                    if (face)
                        break;
                }
            }
            if (!face) {
                // No face has the whole cluster: each character in a face that has it,
                // the box for what no face has, joiners and selectors with the character
                // before them.
                std::optional<size_t> last_face;
                for (size_t i = m_cluster_starts[k]; i < cluster_end(k); ++i) {
                    char32_t c = m_points[i].value;
                    std::optional<size_t> own = ignorable(c) && last_face ? last_face : m_fonts.face_for(style, c);
                    if (!own) {
                        if (m_missing.insert(c).second)
                            log::warn("pdf_export",
                                "No installed font has U+{:04X}; it is drawn as the missing-glyph box",
                                static_cast<uint32_t>(c));
                        own = last_face ? last_face : primary;
                    }
                    last_face = own;
                    m_faces[i] = static_cast<uint32_t>(*own);
                    m_scripts[i] = scripts[k];
                }
                previous = last_face;
                continue;
            }
            previous = face;
            for (size_t i = m_cluster_starts[k]; i < cluster_end(k); ++i) {
                m_faces[i] = static_cast<uint32_t>(*face);
                m_scripts[i] = scripts[k];
            }
        }
        run_start = run_end;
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
        // A character the face lacks, or a bracket drawn mirrored, keeps its own
        // text: the ids the face gives each text tell them apart.
        uint32_t id = glyph ? face.code_for(*glyph, m_points[i].value, text) : face.code_for(0, text);
        float advance = face.width(id);
        m_glyphs->push_back({ m_faces[start], id, glyph.value_or(0), m_points[i].offset, level, advance, 0, 0 });
    }
}

bool LineShaper::within_glyph_bound(hb_glyph_info_t const* infos, unsigned count, size_t start, size_t end) const
{
    if (count <= MAX_GLYPHS_PER_CHARACTER)
        return true;
    // Per cluster, as HarfBuzz gives them: the characters from its first byte to the
    // next cluster's, against the glyphs that carry its number.
    std::vector<uint32_t> clusters;
    clusters.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        clusters.push_back(infos[i].cluster);
    std::ranges::sort(clusters);
    auto first_point = m_points.begin() + static_cast<ptrdiff_t>(start);
    auto end_point = m_points.begin() + static_cast<ptrdiff_t>(end);
    auto point_at = [&](uint32_t offset) {
        return std::ranges::lower_bound(first_point, end_point, offset, {}, &CodePoint::offset);
    };
    for (size_t i = 0; i < clusters.size();) {
        size_t group_end = i + 1;
        while (group_end < clusters.size() && clusters[group_end] == clusters[i])
            ++group_end;
        auto characters
            = (group_end < clusters.size() ? point_at(clusters[group_end]) : end_point) - point_at(clusters[i]);
        if (group_end - i > MAX_GLYPHS_PER_CHARACTER * static_cast<size_t>(std::max<ptrdiff_t>(characters, 1)))
            return false;
        i = group_end;
    }
    return true;
}

bool LineShaper::shape_run(size_t start, size_t end, uint8_t level)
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
    if (m_scripts[start] != USCRIPT_COMMON)
        hb_buffer_set_script(
            buffer, hb_script_from_string(uscript_getShortName(static_cast<UScriptCode>(m_scripts[start])), -1));
    hb_buffer_guess_segment_properties(buffer);
    // Joiners and selectors have done their work in the shaping; they draw nothing.
    hb_buffer_set_flags(buffer, HB_BUFFER_FLAG_REMOVE_DEFAULT_IGNORABLES);
    hb_shape(face.font(), buffer, nullptr, 0);
    unsigned count = 0;
    hb_glyph_info_t const* infos = hb_buffer_get_glyph_infos(buffer, &count);
    hb_glyph_position_t const* positions = hb_buffer_get_glyph_positions(buffer, &count);
    if (!within_glyph_bound(infos, count, start, end)) {
        log::warn("pdf_export",
            "The font {} ({}) is skipped: it turns {} characters into {} glyphs; its text is drawn with the next "
            "font that has it",
            face.postscript_name(), face.path().string(), end - start, count);
        m_fonts.drop(m_faces[start]);
        return false;
    }
    if (!m_fonts.is_primary(m_faces[start])) {
        for (unsigned i = 0; i < count; ++i) {
            if (face.glyph_readable(infos[i].codepoint))
                continue;
            log::warn("pdf_export",
                "The font {} ({}) cannot be embedded: its glyph {} does not read whole; its text is drawn with the "
                "next "
                "font that has it",
                face.postscript_name(), face.path().string(), infos[i].codepoint);
            m_fonts.drop(m_faces[start]);
            return false;
        }
    }
    float scale = 1000.0f / static_cast<float>(face.units_per_em());
    auto& glyphs = *m_glyphs;
    size_t first = glyphs.size();
    for (unsigned i = 0; i < count; ++i) {
        glyphs.push_back({ m_faces[start], infos[i].codepoint, infos[i].codepoint, infos[i].cluster, level,
            // Whole thousandths, as the faces' own widths are measured.
            std::trunc(static_cast<float>(positions[i].x_advance) * scale),
            static_cast<float>(positions[i].x_offset) * scale, static_cast<float>(positions[i].y_offset) * scale });
    }
    // Right-to-left glyphs come in the order they are drawn; the line keeps the order
    // they are read, and turns them back when it draws them.
    if (level % 2 == 1)
        std::reverse(glyphs.begin() + static_cast<ptrdiff_t>(first), glyphs.end());
    // Every glyph of a cluster is drawn; one stands for the cluster's whole text and
    // the others for nothing, so the text comes out once, in the order it is read.
    for (size_t g = first; g < glyphs.size();) {
        size_t group_end = g + 1;
        while (group_end < glyphs.size() && glyphs[group_end].cluster == glyphs[g].cluster)
            ++group_end;
        size_t next = group_end < glyphs.size() ? glyphs[group_end].cluster : to;
        // The glyph drawn first stands for the cluster, as wide as all of it: the first
        // drawn at its own place (a mark drawn before its base sits over it).
        size_t carrier = level % 2 == 1 ? group_end - 1 : g;
        for (size_t n = 0; n < group_end - g; ++n) {
            size_t h = level % 2 == 1 ? group_end - 1 - n : g + n;
            if (glyphs[h].x_offset == 0 && glyphs[h].y_offset == 0) {
                carrier = h;
                break;
            }
        }
        float cluster_width = 0;
        for (size_t h = g; h < group_end; ++h)
            cluster_width += glyphs[h].advance;
        auto text = m_line.substr(glyphs[g].cluster, next > glyphs[g].cluster ? next - glyphs[g].cluster : 0);
        if (group_end - g > 1 && unicode::utf16_length(text) > MAX_TEXT_UNITS_OF_ONE_GLYPH) {
            spread_text(m_fonts, m_style, std::span(glyphs).subspan(g, group_end - g), text);
            g = group_end;
            continue;
        }
        // Readers of the file turn a right-to-left word around character by character,
        // the characters of a ligature with them: those are given in the order they
        // are drawn, so they come out in the order they are read.
        std::string reversed;
        if (level % 2 == 1 && unicode::utf8_step(text).length < text.size()) {
            auto points = unicode::decode_utf8_code_points(text);
            std::ranges::reverse(points);
            reversed = unicode::encode_utf8(points);
            text = reversed;
        }
        for (size_t h = g; h < group_end; ++h) {
            std::string_view own = h == carrier ? text : std::string_view();
            if (face.bitmap())
                glyphs[h].id = m_fonts.face(m_fonts.primary(m_style)).code_for(0, own, glyphs[h].advance);
            else
                glyphs[h].id = h == carrier ? face.code_for(glyphs[h].glyph, own, cluster_width)
                                            : face.code_for(glyphs[h].glyph, own);
        }
        g = group_end;
    }
    // The text of a face of bitmaps is drawn with an invisible glyph of the document's.
    if (face.bitmap())
        m_fonts.mark_used(m_fonts.primary(m_style));
    return true;
}

void spread_text(FontSet& fonts, Style style, std::span<Glyph> glyphs, std::string_view text)
{
    if (glyphs.empty())
        return;
    auto points = unicode::decode_utf8_code_points(text);
    size_t count = glyphs.size();
    FontFace& face = fonts.face(glyphs.front().face);
    for (size_t k = 0; k < count; ++k) {
        size_t from = k * points.size() / count;
        size_t to = (k + 1) * points.size() / count;
        auto piece = unicode::encode_utf8(std::u32string_view(points).substr(from, to - from));
        glyphs[k].id = face.bitmap() ? fonts.face(fonts.primary(style)).code_for(0, piece, glyphs[k].advance)
                                     : face.code_for(glyphs[k].glyph, piece);
    }
}

} // namespace zephrin::pdf_export
