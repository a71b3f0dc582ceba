#include "core/pdf_export/pdf_writer.h"

#include "base/log.h"
#include "base/unicode.h"
#include "core/pdf_export/pdf_fonts.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <hb.h>
#include <memory>
#include <optional>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unordered_set>
#include <zlib.h>

namespace zephrin::pdf_export {

namespace {

    constexpr float POINTS_PER_MM = 72.0f / 25.4f;
    constexpr float MARGIN = 20 * POINTS_PER_MM;
    constexpr float PAGE_WIDTH = 595.276f;
    constexpr float PAGE_HEIGHT = 841.89f;
    constexpr std::string_view TITLE = "Document Export";
    constexpr size_t PIECE = 64 * 1024;

    Style style_of(TextStyle const& style)
    {
        if (style.bold && style.italic)
            return BoldItalic;
        if (style.bold)
            return Bold;
        return style.italic ? Italic : Regular;
    }

    // Control characters other than line feeds have no glyph; a tab keeps its width
    // roughly as four spaces.
    std::string printable(std::string_view text)
    {
        std::string out;
        out.reserve(text.size());
        for (char c : text) {
            if (c == '\t')
                out += "    ";
            else if (c == '\r')
                continue;
            else if (static_cast<unsigned char>(c) < 0x20 && c != '\n')
                out += ' ';
            else
                out += c;
        }
        return out;
    }

    // A number as the file writes it: at most five decimals, no trailing zeros.
    void append_number(std::string& out, double value)
    {
        auto text = fmt::format("{:.5f}", value);
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
        if (text == "-0")
            text = "0";
        out += text;
    }

    void append_hex4(std::string& out, uint32_t value)
    {
        constexpr char digits[] = "0123456789abcdef";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += digits[(value >> shift) & 0xF];
    }

    std::string deflate(std::string_view data)
    {
        uLongf size = compressBound(data.size());
        std::string out(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<Bytef const*>(data.data()),
                data.size(), Z_DEFAULT_COMPRESSION)
            != Z_OK)
            return {};
        out.resize(size);
        return out;
    }

    // The file as it is written: objects go out as they are finished, in pieces, and
    // only their offsets stay for the cross-reference table.
    class Output {
    public:
        explicit Output(std::function<void(std::string_view)> const& consume)
            : m_consume(consume)
        {
            // The comment of high bytes tells transfer programs the file is binary.
            m_buffer = "%PDF-1.3\n%\xE2\xE3\xCF\xD3\n";
            m_offsets.push_back(0);
        }

        int reserve()
        {
            m_offsets.push_back(0);
            return static_cast<int>(m_offsets.size() - 1);
        }

        void object(int number, std::string_view body)
        {
            begin(number);
            m_buffer += body;
            m_buffer += "\nendobj\n";
            flush_if_full();
        }

        // A stream of `data`, deflated unless it is better kept as it is.
        ErrorOr<void> stream(int number, std::string_view dictionary, std::string_view data)
        {
            std::string packed = deflate(data);
            if (packed.empty() && !data.empty())
                return make_error("could not compress a stream");
            begin(number);
            m_buffer += fmt::format("<< {} /Length {} /Filter /FlateDecode >>\nstream\n", dictionary, packed.size());
            m_buffer += packed;
            m_buffer += "\nendstream\nendobj\n";
            flush_if_full();
            return {};
        }

        void finish(int catalog, int info)
        {
            uint64_t xref = m_written + m_buffer.size();
            m_buffer += fmt::format("xref\n0 {}\n0000000000 65535 f \n", m_offsets.size());
            for (size_t i = 1; i < m_offsets.size(); ++i)
                m_buffer += fmt::format("{:010} 00000 n \n", m_offsets[i]);
            m_buffer += fmt::format("trailer\n<< /Size {} /Root {} 0 R /Info {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                m_offsets.size(), catalog, info, xref);
            for (size_t at = 0; at < m_buffer.size(); at += PIECE)
                m_consume(std::string_view(m_buffer).substr(at, PIECE));
            m_written += m_buffer.size();
            m_buffer.clear();
        }

    private:
        void begin(int number)
        {
            m_offsets[number] = m_written + m_buffer.size();
            m_buffer += fmt::format("{} 0 obj\n", number);
        }

        void flush_if_full()
        {
            if (m_buffer.size() < PIECE)
                return;
            m_consume(m_buffer);
            m_written += m_buffer.size();
            m_buffer.clear();
        }

        std::function<void(std::string_view)> const& m_consume;
        std::string m_buffer;
        uint64_t m_written { 0 };
        std::vector<uint64_t> m_offsets;
    };

    // One glyph of a line, in the order the line is read (logical order).
    struct Glyph {
        uint32_t face;
        uint32_t id;
        // The byte of the line where its character (or cluster) starts.
        uint32_t cluster;
        uint8_t level;
        // Thousandths of the text size.
        float advance;
        float x_offset;
        float y_offset;
    };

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

    struct CodePoint {
        char32_t value;
        uint32_t offset;
        uint32_t length;
    };

    std::vector<CodePoint> code_points_of(std::string_view text)
    {
        std::vector<CodePoint> out;
        out.reserve(text.size());
        for (size_t at = 0; at < text.size();) {
            auto step = unicode::utf8_step(text.substr(at));
            out.push_back({ step.code_point, static_cast<uint32_t>(at), static_cast<uint32_t>(step.length) });
            at += step.length;
        }
        return out;
    }

    // Resolved bidirectional levels, one per code point; empty when the text is all
    // left to right.
    std::vector<uint8_t> bidi_levels(std::vector<CodePoint> const& points, uint8_t paragraph_level)
    {
        bool any = paragraph_level != 0 || std::ranges::any_of(points, [](CodePoint const& p) {
            return right_to_left_class(u_charDirection(p.value));
        });
        if (!any)
            return {};
        std::u16string text;
        text.reserve(points.size());
        for (auto const& point : points) {
            if (point.value > 0xFFFF) {
                text += static_cast<char16_t>(0xD7C0 + (point.value >> 10));
                text += static_cast<char16_t>(0xDC00 | (point.value & 0x3FF));
            } else {
                text += static_cast<char16_t>(point.value);
            }
        }
        std::vector<uint8_t> levels(points.size(), paragraph_level);
        UErrorCode status = U_ZERO_ERROR;
        UBiDi* bidi = ubidi_openSized(static_cast<int32_t>(text.size()), 0, &status);
        ubidi_setPara(bidi, reinterpret_cast<UChar const*>(text.data()), static_cast<int32_t>(text.size()),
            paragraph_level, nullptr, &status);
        UBiDiLevel const* unit_levels = U_SUCCESS(status) ? ubidi_getLevels(bidi, &status) : nullptr;
        if (unit_levels && U_SUCCESS(status)) {
            size_t unit = 0;
            for (size_t i = 0; i < points.size(); ++i) {
                levels[i] = unit_levels[unit];
                unit += points[i].value > 0xFFFF ? 2 : 1;
            }
        }
        ubidi_close(bidi);
        return levels;
    }

    // Whether the paragraph reads right to left: its first strong character decides.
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

    bool joins_previous(char32_t code_point)
    {
        auto category = u_charType(code_point);
        return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_COMBINING_SPACING_MARK;
    }

    bool ignorable(char32_t code_point) { return u_hasBinaryProperty(code_point, UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

    class Layout {
    public:
        Layout(FontSet& fonts, Output& output, int pages_object, int resources_object)
            : m_fonts(fonts)
            , m_output(output)
            , m_pages_object(pages_object)
            , m_resources_object(resources_object)
        {
        }

        ErrorOr<void> add(Paragraph const& paragraph)
        {
            Padding padding = paragraph.padding.value_or(Padding {});
            float size = paragraph.style.size.value_or(DEFAULT_TEXT_SIZE);
            Style style = style_of(paragraph.style);
            FontFace& primary = m_fonts.face(m_fonts.primary(style));
            float ascent = static_cast<float>(primary.ascent()) / 1000 * size;
            float descent = static_cast<float>(primary.descent()) / 1000 * size;
            float line_height = ascent - descent;
            float left = MARGIN + padding.left * POINTS_PER_MM;
            float width = (PAGE_WIDTH - 2 * MARGIN) - (padding.left + padding.right) * POINTS_PER_MM;

            TRY(page());
            m_y -= padding.top * POINTS_PER_MM;
            std::string text = printable(paragraph.text);
            uint8_t paragraph_level = paragraph_level_of(text);
            size_t start = 0;
            while (true) {
                size_t end = text.find('\n', start);
                std::string_view hard
                    = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
                TRY(lay_out_line(hard, style, paragraph_level, size, width));
                for (auto const& [from, to] : m_lines) {
                    if (m_y - line_height < MARGIN)
                        TRY(new_page());
                    if (to > from) {
                        auto color = paragraph.style.color.value_or(Rgb {});
                        draw(from, to, paragraph_level, left, width, m_y - ascent, size, color);
                    }
                    m_y -= line_height;
                }
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
            m_y -= padding.bottom * POINTS_PER_MM;
            return {};
        }

        ErrorOr<void> page()
        {
            if (m_page_object == 0)
                TRY(new_page());
            return {};
        }

        ErrorOr<void> finish_page()
        {
            if (m_page_object == 0)
                return {};
            int contents = m_output.reserve();
            TRY(m_output.stream(contents, "", m_content));
            std::string page;
            page += fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 ", m_pages_object);
            append_number(page, PAGE_WIDTH);
            page += ' ';
            append_number(page, PAGE_HEIGHT);
            page += fmt::format("] /Resources {} 0 R /Contents {} 0 R >>", m_resources_object, contents);
            m_output.object(m_page_object, page);
            m_page_objects.push_back(m_page_object);
            m_page_object = 0;
            m_content.clear();
            return {};
        }

        std::vector<int> const& page_objects() const { return m_page_objects; }

    private:
        ErrorOr<void> new_page()
        {
            TRY(finish_page());
            m_page_object = m_output.reserve();
            m_y = PAGE_HEIGHT - MARGIN;
            return {};
        }

        // The glyphs of one line of text (no line feed in it), and where it breaks:
        // greedy at spaces, a word wider than the line cut between characters.
        ErrorOr<void> lay_out_line(std::string_view text, Style style, uint8_t paragraph_level, float size, float width)
        {
            m_line_text = text;
            m_glyphs.clear();
            m_lines.clear();
            shape(text, style, paragraph_level);
            // Widths of ranges from sums over the glyphs; whole thousandths add up
            // exactly, as they did when each range was measured on its own.
            m_sums.assign(m_glyphs.size() + 1, 0);
            for (size_t i = 0; i < m_glyphs.size(); ++i)
                m_sums[i + 1] = m_sums[i] + m_glyphs[i].advance;
            auto width_of = [&](size_t from, size_t to) {
                return static_cast<float>(m_sums[glyph_at(to)] - m_sums[glyph_at(from)]) / 1000 * size;
            };

            size_t line_start = 0;
            size_t line_end = 0;
            bool line_has_word = false;
            size_t position = 0;
            while (position <= text.size()) {
                size_t space = text.find(' ', position);
                size_t word_end = space == std::string_view::npos ? text.size() : space;
                if (!line_has_word || width_of(line_start, word_end) <= width) {
                    if (!line_has_word)
                        line_start = position;
                    line_end = word_end;
                } else {
                    m_lines.emplace_back(line_start, line_end);
                    line_start = position;
                    line_end = word_end;
                }
                line_has_word = true;
                // A single word may still be too wide: cut it.
                while (width_of(line_start, line_end) > width) {
                    size_t cut = line_start;
                    for (size_t g = glyph_at(line_start); g < m_glyphs.size(); ++g) {
                        size_t next = next_cluster(g);
                        if (next > line_end || width_of(line_start, next) > width)
                            break;
                        cut = next;
                    }
                    if (cut == line_start)
                        return make_error("Could not fit an element on a new page");
                    m_lines.emplace_back(line_start, cut);
                    line_start = cut;
                }
                if (space == std::string_view::npos)
                    break;
                position = space + 1;
            }
            m_lines.emplace_back(line_start, line_end);
            return {};
        }

        // The first glyph at or after byte `offset` of the line.
        size_t glyph_at(size_t offset) const
        {
            return static_cast<size_t>(std::ranges::lower_bound(m_glyphs, offset, {}, [](Glyph const& g) {
                return static_cast<size_t>(g.cluster);
            }) - m_glyphs.begin());
        }

        // The byte where the cluster after glyph `index` starts.
        size_t next_cluster(size_t index) const
        {
            uint32_t cluster = m_glyphs[index].cluster;
            for (size_t g = index + 1; g < m_glyphs.size(); ++g) {
                if (m_glyphs[g].cluster != cluster)
                    return m_glyphs[g].cluster;
            }
            return m_line_text.size();
        }

        void shape(std::string_view text, Style style, uint8_t paragraph_level)
        {
            auto points = code_points_of(text);
            auto levels = bidi_levels(points, paragraph_level);
            // Each character's face: the document's own when it has the character.
            m_faces.resize(points.size());
            size_t primary = m_fonts.primary(style);
            for (size_t i = 0; i < points.size(); ++i) {
                char32_t c = points[i].value;
                std::optional<size_t> face;
                if (i > 0 && (ignorable(c) || joins_previous(c))
                    && (ignorable(c) || m_fonts.face(m_faces[i - 1]).nominal_glyph(c)))
                    face = m_faces[i - 1];
                // A space after a character of another face stays in that face: one run
                // (and one shaping) a line rather than one a word.
                else if (i > 0 && c == U' ' && m_faces[i - 1] != primary
                    && m_fonts.face(m_faces[i - 1]).nominal_glyph(c))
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
            for (size_t start = 0; start < points.size();) {
                size_t end = start + 1;
                uint8_t level = levels.empty() ? 0 : levels[start];
                while (end < points.size() && m_faces[end] == m_faces[start]
                    && (levels.empty() ? 0 : levels[end]) == level)
                    ++end;
                m_fonts.mark_used(m_faces[start]);
                if (m_faces[start] == primary)
                    map_run(points, start, end, level);
                else
                    shape_run(points, start, end, level);
                start = end;
            }
        }

        // The document's own faces draw each character with its own glyph and width, as
        // they always have, so a document in them keeps its layout.
        void map_run(std::vector<CodePoint> const& points, size_t start, size_t end, uint8_t level)
        {
            FontFace& face = m_fonts.face(m_faces[start]);
            for (size_t i = start; i < end; ++i) {
                char32_t c = points[i].value;
                if (level % 2 == 1)
                    c = u_charMirror(c);
                auto glyph = face.nominal_glyph(c);
                if (!glyph && c != points[i].value) {
                    c = points[i].value;
                    glyph = face.nominal_glyph(c);
                }
                if (!glyph && ignorable(c))
                    continue;
                auto text = m_line_text.substr(points[i].offset, points[i].length);
                uint32_t id = 0;
                if (!glyph)
                    id = face.id_of_its_own(points[i].value, 0, text);
                else if (c != points[i].value)
                    // A bracket drawn mirrored keeps its own text, apart from the glyph's
                    // where it is not mirrored.
                    id = face.id_of_its_own(points[i].value, *glyph, text);
                else
                    id = *glyph;
                face.use(id, text);
                float advance = face.width(id);
                m_glyphs.push_back({ m_faces[start], id, points[i].offset, level, advance, 0, 0 });
            }
        }

        void shape_run(std::vector<CodePoint> const& points, size_t start, size_t end, uint8_t level)
        {
            FontFace& face = m_fonts.face(m_faces[start]);
            if (!m_buffer)
                m_buffer.reset(hb_buffer_create());
            hb_buffer_t* buffer = m_buffer.get();
            hb_buffer_clear_contents(buffer);
            uint32_t from = points[start].offset;
            uint32_t to = end < points.size() ? points[end].offset : static_cast<uint32_t>(m_line_text.size());
            hb_buffer_add_utf8(
                buffer, m_line_text.data(), static_cast<int>(m_line_text.size()), from, static_cast<int>(to - from));
            hb_buffer_set_direction(buffer, level % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
            hb_buffer_guess_segment_properties(buffer);
            hb_shape(face.font(), buffer, nullptr, 0);
            unsigned count = 0;
            hb_glyph_info_t const* infos = hb_buffer_get_glyph_infos(buffer, &count);
            hb_glyph_position_t const* positions = hb_buffer_get_glyph_positions(buffer, &count);
            float scale = 1000.0f / static_cast<float>(face.units_per_em());
            size_t first = m_glyphs.size();
            for (unsigned i = 0; i < count; ++i) {
                face.width(infos[i].codepoint);
                m_glyphs.push_back({ m_faces[start], infos[i].codepoint, infos[i].cluster, level,
                    static_cast<float>(positions[i].x_advance) * scale,
                    static_cast<float>(positions[i].x_offset) * scale,
                    static_cast<float>(positions[i].y_offset) * scale });
            }
            // Right-to-left glyphs come in the order they are drawn; the line keeps the
            // order they are read, and turns them back when it draws them.
            if (level % 2 == 1)
                std::reverse(m_glyphs.begin() + static_cast<ptrdiff_t>(first), m_glyphs.end());
            // Each glyph stands for its cluster's text: the first glyph of a cluster for
            // all of it (a ligature for several characters), the others for nothing new.
            for (size_t g = first; g < m_glyphs.size(); ++g) {
                auto const& glyph = m_glyphs[g];
                if (g > first && m_glyphs[g - 1].cluster == glyph.cluster)
                    continue;
                size_t next = to;
                for (size_t h = g + 1; h < m_glyphs.size(); ++h) {
                    if (m_glyphs[h].cluster != glyph.cluster) {
                        next = m_glyphs[h].cluster;
                        break;
                    }
                }
                if (glyph.id == 0) {
                    face.use(0, "\uFFFD");
                    continue;
                }
                auto text = m_line_text.substr(glyph.cluster, next > glyph.cluster ? next - glyph.cluster : 0);
                // Readers of the file turn a right-to-left word around character by
                // character, the characters of a ligature with them: those are given in
                // the order they are drawn, so they come out in the order they are read.
                if (level % 2 == 1 && unicode::utf8_step(text).length < text.size()) {
                    auto points = unicode::decode_utf8_code_points(text);
                    std::ranges::reverse(points);
                    face.use(glyph.id, unicode::encode_utf8(points));
                } else {
                    face.use(glyph.id, text);
                }
            }
        }

        void draw(size_t from, size_t to, uint8_t paragraph_level, float left, float width, float baseline, float size,
            Rgb color)
        {
            size_t first = glyph_at(from);
            size_t last = glyph_at(to);
            if (first == last)
                return;
            // Visual order: the line's levels reordered, trailing spaces at the
            // paragraph's own level.
            m_order.resize(last - first);
            bool mixed = false;
            for (size_t g = first; g < last; ++g)
                mixed = mixed || m_glyphs[g].level != 0;
            if (!mixed) {
                for (size_t i = 0; i < m_order.size(); ++i)
                    m_order[i] = static_cast<int32_t>(first + i);
            } else {
                m_levels.resize(last - first);
                for (size_t g = first; g < last; ++g)
                    m_levels[g - first] = m_glyphs[g].level;
                for (size_t g = last; g > first; --g) {
                    auto c = unicode::utf8_step(m_line_text.substr(m_glyphs[g - 1].cluster)).code_point;
                    if (!u_isUWhiteSpace(c))
                        break;
                    m_levels[g - 1 - first] = paragraph_level;
                }
                ubidi_reorderVisual(m_levels.data(), static_cast<int32_t>(m_levels.size()), m_order.data());
                for (auto& index : m_order)
                    index += static_cast<int32_t>(first);
            }
            float line_width = static_cast<float>(m_sums[last] - m_sums[first]) / 1000 * size;
            // A right-to-left paragraph starts at the right margin.
            float x = paragraph_level % 2 == 1 ? left + width - line_width : left;

            std::string& out = m_content;
            out += "BT\n";
            append_number(out, color.red / 255.0);
            out += ' ';
            append_number(out, color.green / 255.0);
            out += ' ';
            append_number(out, color.blue / 255.0);
            out += " rg\n";
            std::optional<uint32_t> current_face;
            bool open = false;
            float pen = 0;
            auto close = [&] {
                if (open)
                    out += "] TJ\n";
                open = false;
            };
            for (size_t i = 0; i < m_order.size(); ++i) {
                Glyph const& glyph = m_glyphs[static_cast<size_t>(m_order[i])];
                bool offset = glyph.x_offset != 0 || glyph.y_offset != 0;
                if (!open || glyph.face != current_face || offset) {
                    close();
                    if (glyph.face != current_face) {
                        out += fmt::format("/F{} ", glyph.face + 1);
                        append_number(out, size);
                        out += " Tf\n";
                        current_face = glyph.face;
                    }
                    out += "1 0 0 1 ";
                    append_number(out, x + (pen + glyph.x_offset) / 1000 * size);
                    out += ' ';
                    append_number(out, baseline + glyph.y_offset / 1000 * size);
                    out += " Tm\n[";
                    open = true;
                }
                out += '<';
                append_hex4(out, glyph.id);
                out += '>';
                float declared = m_fonts.face(glyph.face).width(glyph.id);
                if (declared != glyph.advance)
                    append_number(out, declared - glyph.advance);
                pen += glyph.advance;
                if (offset)
                    close();
            }
            close();
            out += "ET\n";
        }

        struct BufferDeleter {
            void operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }
        };

        FontSet& m_fonts;
        Output& m_output;
        int m_pages_object;
        int m_resources_object;
        int m_page_object { 0 };
        std::vector<int> m_page_objects;
        std::string m_content;
        float m_y { 0 };

        std::string_view m_line_text;
        std::vector<Glyph> m_glyphs;
        std::vector<double> m_sums;
        std::vector<uint32_t> m_faces;
        std::vector<std::pair<size_t, size_t>> m_lines;
        std::vector<int32_t> m_order;
        std::vector<UBiDiLevel> m_levels;
        std::unique_ptr<hb_buffer_t, BufferDeleter> m_buffer;
        std::unordered_set<char32_t> m_missing;
    };

    // The character map that turns the glyphs of a face back into text.
    std::string to_unicode_map(std::vector<std::pair<uint32_t, std::string>> const& glyphs)
    {
        std::string map = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                          "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                          "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                          "1 begincodespacerange\n<0000> <ffff>\nendcodespacerange\n";
        for (size_t start = 0; start < glyphs.size(); start += 100) {
            size_t end = std::min(glyphs.size(), start + 100);
            map += fmt::format("{} beginbfchar\n", end - start);
            for (size_t i = start; i < end; ++i) {
                map += '<';
                append_hex4(map, glyphs[i].first);
                map += "> <";
                auto points = unicode::decode_utf8_code_points(glyphs[i].second);
                if (points.empty())
                    points.push_back(0xFFFD);
                for (char32_t c : points) {
                    if (c > 0xFFFF) {
                        append_hex4(map, 0xD7C0 + (c >> 10));
                        append_hex4(map, 0xDC00 | (c & 0x3FF));
                    } else {
                        append_hex4(map, c);
                    }
                }
                map += ">\n";
            }
            map += "endbfchar\n";
        }
        map += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
        return map;
    }

    // The subset tag of the n-th face: six capital letters.
    std::string subset_tag(size_t number)
    {
        std::string tag = "ZPDF";
        tag += static_cast<char>('A' + number / 26 % 26);
        tag += static_cast<char>('A' + number % 26);
        return tag;
    }

    ErrorOr<void> write_font(Output& output, FontFace& face, size_t number, int type0)
    {
        auto program = face.subset_program();
        if (!program)
            return make_error(
                std::move(program.error()).with_context(fmt::format("Failed to embed {}: ", face.postscript_name())));
        auto glyphs = face.used_glyphs();
        std::string name = subset_tag(number) + "+" + face.postscript_name();

        int file = output.reserve();
        TRY(output.stream(
            file, face.cff() ? "/Subtype /CIDFontType0C" : fmt::format("/Length1 {}", program->size()), *program));

        auto box = face.bounding_box();
        float angle = face.italic_angle();
        int descriptor = output.reserve();
        std::string body = fmt::format("<< /Type /FontDescriptor /FontName /{} /Flags {} /FontBBox [{} {} {} {}] "
                                       "/ItalicAngle ",
            name, angle != 0 ? 4 + 64 : 4, box[0], box[1], box[2], box[3]);
        append_number(body, angle);
        body += fmt::format(" /Ascent {} /Descent {} /CapHeight {} /StemV 80 /{} {} 0 R >>", face.ascent(),
            face.descent(), face.cap_height(), face.cff() ? "FontFile3" : "FontFile2", file);
        output.object(descriptor, body);

        // Widths of the glyphs drawn, in runs of consecutive ids.
        std::string widths = "[";
        for (size_t i = 0; i < glyphs.size();) {
            size_t j = i + 1;
            while (j < glyphs.size() && glyphs[j].first == glyphs[j - 1].first + 1)
                ++j;
            widths += fmt::format("{} [", glyphs[i].first);
            for (size_t k = i; k < j; ++k) {
                if (k > i)
                    widths += ' ';
                append_number(widths, face.width(glyphs[k].first));
            }
            widths += "] ";
            i = j;
        }
        widths += "]";
        // Ids past the face's glyphs draw the glyphs they were given for.
        std::string cid_map = " /CIDToGIDMap /Identity";
        if (!face.extra_ids().empty()) {
            std::string map(2 * (glyphs.back().first + 1), '\0');
            for (uint32_t id = 0; id <= glyphs.back().first; ++id) {
                uint32_t glyph = id < face.glyph_count() ? id : face.extra_ids()[id - face.glyph_count()];
                map[2 * id] = static_cast<char>(glyph >> 8);
                map[2 * id + 1] = static_cast<char>(glyph & 0xFF);
            }
            int map_object = output.reserve();
            TRY(output.stream(map_object, "", map));
            cid_map = fmt::format(" /CIDToGIDMap {} 0 R", map_object);
        }
        int cid_font = output.reserve();
        output.object(cid_font,
            fmt::format("<< /Type /Font /Subtype /{} /BaseFont /{} /CIDSystemInfo << /Registry (Adobe) /Ordering "
                        "(Identity) /Supplement 0 >> /FontDescriptor {} 0 R /DW 1000 /W {}{} >>",
                face.cff() ? "CIDFontType0" : "CIDFontType2", name, descriptor, widths, face.cff() ? "" : cid_map));

        int to_unicode = output.reserve();
        TRY(output.stream(to_unicode, "", to_unicode_map(glyphs)));
        output.object(type0,
            fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H /DescendantFonts [{} 0 R] "
                        "/ToUnicode {} 0 R >>",
                name, cid_font, to_unicode));
        return {};
    }

} // namespace

FontFiles FontFiles::inter_in(std::filesystem::path const& folder)
{
    return { folder / "Inter-Regular.ttf", folder / "Inter-Bold.ttf", folder / "Inter-Italic.ttf",
        folder / "Inter-BoldItalic.ttf", nullptr };
}

ErrorOr<void> write_pdf_streamed(std::function<ErrorOr<void>(ParagraphSink const&)> const& produce,
    FontFiles const& fonts, std::function<void(std::string_view piece)> const& consume)
{
    auto set = TRY(FontSet::load({ fonts.regular, fonts.bold, fonts.italic, fonts.bold_italic }, fonts.fallbacks));
    auto render_failure = [](Error const& error) { return make_error(error.with_context("Failed to render PDF: ")); };

    // Pages go out as they are finished; on an error the caller drops what it was handed.
    Output output(consume);
    int catalog = output.reserve();
    int pages = output.reserve();
    int resources = output.reserve();
    int info = output.reserve();

    Layout layout(*set, output, pages, resources);
    // The first page exists before the first paragraph, so an empty document has one.
    if (auto page = layout.page(); !page)
        return render_failure(page.error());
    std::optional<Error> layout_error;
    auto produced = produce([&](Paragraph const& paragraph) -> ErrorOr<void> {
        auto added = layout.add(paragraph);
        if (!added)
            layout_error = added.error();
        return added;
    });
    if (layout_error)
        return render_failure(*layout_error);
    if (!produced)
        return std::unexpected(std::move(produced.error()));
    if (auto finished = layout.finish_page(); !finished)
        return render_failure(finished.error());

    std::string fonts_dictionary = "<< /Font << ";
    std::vector<std::pair<size_t, int>> font_objects;
    for (size_t number = 0; number < set->face_count(); ++number) {
        if (!set->face_used(number))
            continue;
        int object = output.reserve();
        font_objects.emplace_back(number, object);
        fonts_dictionary += fmt::format("/F{} {} 0 R ", number + 1, object);
    }
    fonts_dictionary += ">> /ProcSet [/PDF /Text] >>";
    for (auto const& [number, object] : font_objects) {
        if (auto written = write_font(output, set->face(number), number, object); !written)
            return render_failure(written.error());
    }
    output.object(resources, fonts_dictionary);

    std::string kids = fmt::format("<< /Type /Pages /Count {} /Kids [", layout.page_objects().size());
    for (int page : layout.page_objects())
        kids += fmt::format("{} 0 R ", page);
    kids += "] >>";
    output.object(pages, kids);
    output.object(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
    output.object(info, fmt::format("<< /Title ({}) /Producer (Zephrin) >>", TITLE));
    output.finish(catalog, info);
    return {};
}

ErrorOr<std::string> write_pdf(std::span<Paragraph const> paragraphs, FontFiles const& fonts)
{
    std::string bytes;
    TRY(write_pdf_streamed(
        [&](ParagraphSink const& sink) -> ErrorOr<void> {
            for (auto const& paragraph : paragraphs)
                TRY(sink(paragraph));
            return {};
        },
        fonts, [&](std::string_view piece) { bytes.append(piece); }));
    return bytes;
}

} // namespace zephrin::pdf_export
