#include "core/pdf_export/page_layout.h"

#include "base/log.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <unicode/uchar.h>

namespace zephrin::pdf_export {

namespace {

    constexpr float POINTS_PER_MM = 72.0f / 25.4f;
    constexpr float MARGIN = 20 * POINTS_PER_MM;
    constexpr float PAGE_WIDTH = 595.276f;
    constexpr float PAGE_HEIGHT = 841.89f;
    // Thousandths of the text size a line reaches above or below its baseline at most.
    constexpr float MAX_EXTENT = 2000;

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

} // namespace

PageLayout::PageLayout(FontSet& fonts, pdf::ObjectWriter& output, pdf::Reference pages, pdf::Reference resources)
    : m_fonts(fonts)
    , m_output(output)
    , m_shaper(fonts)
    , m_pages_object(pages)
    , m_resources_object(resources)
{
}

ErrorOr<void> PageLayout::add(Paragraph const& paragraph)
{
    Padding padding = paragraph.padding.value_or(Padding {});
    float size = paragraph.style.size.value_or(DEFAULT_TEXT_SIZE);
    Style style = style_of(paragraph.style);
    m_style = style;
    FontFace& primary = m_fonts.face(m_fonts.primary(style));
    float left = MARGIN + padding.left * POINTS_PER_MM;
    float width = (PAGE_WIDTH - 2 * MARGIN) - (padding.left + padding.right) * POINTS_PER_MM;

    TRY(page());
    m_y -= padding.top * POINTS_PER_MM;
    std::string text = printable(paragraph.text);
    uint8_t paragraph_level = paragraph_level_of(text);
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        std::string_view hard = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
        lay_out_line(hard, style, paragraph_level, size, width);
        for (auto const& line : m_lines) {
            auto [line_ascent, line_descent] = line_extent(line.first, line.last, primary.ascent(), primary.descent());
            float line_height = (line_ascent - line_descent) / 1000 * size;
            if (m_y - line_height < MARGIN)
                TRY(new_page());
            if (line.last > line.first) {
                auto color = paragraph.style.color.value_or(Rgb {});
                draw(line, paragraph_level, left, width, m_y - line_ascent / 1000 * size, size, color);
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

std::pair<float, float> PageLayout::line_extent(size_t first, size_t last, int ascent, int descent)
{
    // A line in the document's faces alone is as high as they are; a face that draws
    // part of it raises it to its own ascender and descender, and to the ink of its
    // glyphs where their marks reach further (stacked above, or below the line).
    float top = static_cast<float>(ascent);
    float bottom = static_cast<float>(descent);
    for (size_t g = first; g < last; ++g) {
        auto const& glyph = m_glyphs[g];
        if (m_fonts.is_primary(glyph.face))
            continue;
        FontFace& face = m_fonts.face(glyph.face);
        // A picture's id is of the document's face; its ink is its glyph's.
        auto [ink_top, ink_bottom] = face.ink(face.bitmap() ? glyph.glyph : glyph.id);
        top = std::max({ top, static_cast<float>(face.ascent()), ink_top + glyph.y_offset });
        bottom = std::min({ bottom, static_cast<float>(face.descent()), ink_bottom + glyph.y_offset });
    }
    // A face that claims to reach far past its em does not make a line of a page.
    return { std::min(top, MAX_EXTENT), std::max(bottom, -MAX_EXTENT) };
}

ErrorOr<void> PageLayout::page()
{
    if (m_page_object.number == 0)
        TRY(new_page());
    return {};
}

ErrorOr<void> PageLayout::finish_page()
{
    if (m_page_object.number == 0)
        return {};
    auto contents = m_output.reserve();
    TRY(m_output.stream(contents, {}, m_content));
    m_output.object(m_page_object,
        pdf::Dictionary {
            { "Type", pdf::name("Page") },
            { "Parent", m_pages_object },
            { "MediaBox", pdf::Array { { 0, 0, PAGE_WIDTH, PAGE_HEIGHT } } },
            { "Resources", m_resources_object },
            { "Contents", contents },
        });
    m_page_objects.push_back(m_page_object);
    m_page_object = { 0 };
    m_content.clear();
    return {};
}

ErrorOr<void> PageLayout::new_page()
{
    TRY(finish_page());
    m_page_object = m_output.reserve();
    m_y = PAGE_HEIGHT - MARGIN;
    return {};
}

// The first glyph at or after byte `offset` of the line.
size_t PageLayout::glyph_at(size_t offset) const
{
    return static_cast<size_t>(std::ranges::lower_bound(m_glyphs, offset, {}, [](Glyph const& g) {
        return static_cast<size_t>(g.cluster);
    }) - m_glyphs.begin());
}

// The glyph after the last glyph of the cluster of glyph `index`.
size_t PageLayout::cluster_end(size_t index) const
{
    uint32_t cluster = m_glyphs[index].cluster;
    size_t next = index + 1;
    while (next < m_glyphs.size() && m_glyphs[next].cluster == cluster)
        ++next;
    return next;
}

void PageLayout::spread_cluster(size_t index)
{
    uint32_t cluster = m_glyphs[index].cluster;
    size_t first = index;
    while (first > 0 && m_glyphs[first - 1].cluster == cluster)
        --first;
    size_t last = cluster_end(index);
    if (last - first < 2)
        return;
    size_t next = last < m_glyphs.size() ? m_glyphs[last].cluster : m_line_text.size();
    // A cluster's glyphs all lie in one face.
    spread_text(m_fonts, m_style, std::span(m_glyphs).subspan(first, last - first),
        m_line_text.substr(cluster, next > cluster ? next - cluster : 0));
}

void PageLayout::draw(
    Line const& line, uint8_t paragraph_level, float left, float width, float baseline, float size, Rgb color)
{
    size_t first = line.first;
    size_t last = line.last;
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
        visual_order(m_levels, m_order);
        for (auto& index : m_order)
            index += static_cast<int32_t>(first);
    }
    float scale = line.scale;
    float line_width = static_cast<float>(m_sums[last] - m_sums[first]) / 1000 * size * scale;
    // A right-to-left paragraph starts at the right margin.
    float x = paragraph_level % 2 == 1 ? left + width - line_width : left;

    std::string& out = m_content;
    out += "BT\n";
    auto set_colour = [&](uint8_t red, uint8_t green, uint8_t blue) {
        pdf::write_number(out, red / 255.0);
        out += ' ';
        pdf::write_number(out, green / 255.0);
        out += ' ';
        pdf::write_number(out, blue / 255.0);
        out += " rg\n";
    };
    set_colour(color.red, color.green, color.blue);
    auto place = [&](float at_x, float at_y) {
        pdf::write_number(out, scale);
        out += " 0 0 1 ";
        pdf::write_number(out, at_x);
        out += ' ';
        pdf::write_number(out, at_y);
        out += " Tm\n";
    };
    std::optional<uint32_t> current_face;
    bool open = false;
    bool invisible = false;
    // The text rise in effect, and whether the text position is at the pen: a mark is
    // placed by the rise and displacements in the glyphs' array, not by a text matrix
    // of its own and another for the glyph after it (most of a file of stacked scripts).
    float rise = 0;
    bool placed = false;
    float pen = 0;
    auto close = [&] {
        if (open)
            out += "] TJ\n";
        open = false;
    };
    m_pictures.clear();
    for (size_t i = 0; i < m_order.size(); ++i) {
        Glyph const& glyph = m_glyphs[static_cast<size_t>(m_order[i])];
        // A glyph of a face of bitmaps is its picture, placed after the text, and an
        // invisible glyph of the document's face that carries its text.
        bool picture = m_fonts.face(glyph.face).bitmap();
        auto text_face = static_cast<uint32_t>(picture ? m_fonts.primary(m_style) : glyph.face);
        if (picture) {
            auto box = m_fonts.face(glyph.face).glyph_box(glyph.glyph);
            float left_edge = x + (pen + glyph.x_offset + box[0]) / 1000 * size * scale;
            float top = baseline + (glyph.y_offset + box[1]) / 1000 * size;
            m_pictures.push_back({ glyph.face, glyph.glyph, left_edge, top + box[3] / 1000 * size,
                box[2] / 1000 * size * scale, -box[3] / 1000 * size });
        }
        // A glyph of a face of coloured layers is drawn as its layers, each in its
        // colour, and itself invisibly over them for its text and its width.
        if (m_fonts.face(glyph.face).layered() && !(m_layers = m_fonts.face(glyph.face).layers(glyph.glyph)).empty()) {
            close();
            placed = false;
            if (rise != 0) {
                out += "0 Ts\n";
                rise = 0;
            }
            if (glyph.face != current_face) {
                pdf::write_name(out, fmt::format("F{}", glyph.face + 1));
                out += ' ';
                pdf::write_number(out, size);
                out += " Tf\n";
                current_face = glyph.face;
            }
            if (invisible) {
                out += "0 Tr\n";
                invisible = false;
            }
            FontFace& face = m_fonts.face(glyph.face);
            float at_x = x + (pen + glyph.x_offset) / 1000 * size * scale;
            float at_y = baseline + glyph.y_offset / 1000 * size;
            for (auto const& layer : m_layers) {
                if (layer.colour)
                    set_colour((*layer.colour)[0], (*layer.colour)[1], (*layer.colour)[2]);
                else
                    set_colour(color.red, color.green, color.blue);
                place(at_x, at_y);
                out += "[<";
                pdf::write_hex4(out, face.code_for(layer.glyph, std::string_view()));
                out += ">] TJ\n";
            }
            set_colour(color.red, color.green, color.blue);
            out += "3 Tr\n";
            place(at_x, at_y);
            out += "[<";
            pdf::write_hex4(out, glyph.id);
            out += '>';
            if (float declared = face.width(glyph.id); declared != glyph.advance)
                pdf::write_number(out, declared - glyph.advance);
            out += "] TJ\n0 Tr\n";
            pen += glyph.advance;
            continue;
        }
        float wanted_rise = glyph.y_offset / 1000 * size;
        if (!open || text_face != current_face || picture != invisible || wanted_rise != rise) {
            close();
            if (picture != invisible) {
                out += picture ? "3 Tr\n" : "0 Tr\n";
                invisible = picture;
            }
            if (text_face != current_face) {
                pdf::write_name(out, fmt::format("F{}", text_face + 1));
                out += ' ';
                pdf::write_number(out, size);
                out += " Tf\n";
                current_face = text_face;
                placed = false;
            }
            if (wanted_rise != rise) {
                pdf::write_number(out, wanted_rise);
                out += " Ts\n";
                rise = wanted_rise;
            }
            // A glyph wider than the line is drawn narrower, to fit it.
            if (!placed)
                place(x + pen / 1000 * size * scale, baseline);
            placed = true;
            out += '[';
            open = true;
        }
        // Displacements are thousandths of the text size, leftwards; two numbers in a
        // row need a space between them.
        if (glyph.x_offset != 0) {
            if (out.back() != '[' && out.back() != '>')
                out += ' ';
            pdf::write_number(out, -glyph.x_offset);
        }
        out += '<';
        pdf::write_hex4(out, glyph.id);
        out += '>';
        float declared = m_fonts.face(text_face).width(glyph.id);
        if (float back = declared - glyph.advance + glyph.x_offset; back != 0)
            pdf::write_number(out, back);
        pen += glyph.advance;
    }
    close();
    if (invisible)
        out += "0 Tr\n";
    if (rise != 0)
        out += "0 Ts\n";
    out += "ET\n";
    for (auto const& picture : m_pictures) {
        auto image = image_of(picture.face, picture.glyph);
        if (!image || picture.width <= 0 || picture.height <= 0)
            continue;
        out += "q\n";
        for (float value : { picture.width, 0.0f, 0.0f, picture.height, picture.left, picture.bottom }) {
            pdf::write_number(out, value);
            out += ' ';
        }
        out += "cm\n";
        pdf::write_name(out, *image);
        out += " Do\nQ\n";
    }
}

std::optional<std::string> PageLayout::image_of(uint32_t face, uint32_t glyph)
{
    uint64_t key = static_cast<uint64_t>(face) << 32 | glyph;
    if (auto known = m_image_names.find(key); known != m_image_names.end())
        return known->second;
    std::optional<std::string> name;
    auto bitmap = m_fonts.face(face).colour_bitmap(glyph);
    if (!bitmap) {
        log::warn("pdf_export", "The font {} draws nothing for its glyph {}: {}", m_fonts.face(face).postscript_name(),
            glyph, bitmap.error().message);
    } else {
        // The mask first, then the image that names it; both written now, named in the
        // pages' resources at the end.
        auto mask = m_output.reserve();
        auto image = m_output.reserve();
        auto written = m_output.stream(mask,
            pdf::Dictionary { { "Type", pdf::name("XObject") }, { "Subtype", pdf::name("Image") },
                { "Width", bitmap->width }, { "Height", bitmap->height }, { "ImageMask", true } },
            bitmap->mask);
        if (written)
            written = m_output.stream(image,
                pdf::Dictionary { { "Type", pdf::name("XObject") }, { "Subtype", pdf::name("Image") },
                    { "Width", bitmap->width }, { "Height", bitmap->height }, { "ColorSpace", pdf::name("DeviceRGB") },
                    { "BitsPerComponent", 8 }, { "Mask", mask } },
                bitmap->rgb);
        if (written) {
            name = fmt::format("Im{}", m_images.size() + 1);
            m_images.emplace_back(*name, image);
        }
    }
    m_image_names.emplace(key, name);
    return name;
}

// The glyphs of one line of text (no line feed in it), and where it breaks: greedy at
// spaces, a word wider than the line cut between clusters, a cluster wider than the line
// between its glyphs, and a glyph wider than the line drawn narrower. Any text fits.
void PageLayout::lay_out_line(std::string_view text, Style style, uint8_t paragraph_level, float size, float width)
{
    m_line_text = text;
    m_glyphs.clear();
    m_lines.clear();
    m_shaper.shape(text, style, paragraph_level, m_glyphs);
    // Widths of ranges from sums over the glyphs; whole thousandths add up
    // exactly, as they did when each range was measured on its own.
    m_sums.assign(m_glyphs.size() + 1, 0);
    for (size_t i = 0; i < m_glyphs.size(); ++i)
        m_sums[i + 1] = m_sums[i] + m_glyphs[i].advance;
    auto width_of
        = [&](size_t first, size_t last) { return static_cast<float>(m_sums[last] - m_sums[first]) / 1000 * size; };

    size_t line_first = 0;
    size_t line_last = 0;
    bool line_has_word = false;
    size_t position = 0;
    while (position <= text.size()) {
        size_t space = text.find(' ', position);
        size_t word_end = space == std::string_view::npos ? text.size() : space;
        size_t word_first = glyph_at(position);
        size_t word_last = glyph_at(word_end);
        if (!line_has_word || width_of(line_first, word_last) <= width) {
            if (!line_has_word)
                line_first = word_first;
            line_last = word_last;
        } else {
            m_lines.push_back({ line_first, line_last });
            line_first = word_first;
            line_last = word_last;
        }
        line_has_word = true;
        // A single word may still be too wide: cut it.
        while (width_of(line_first, line_last) > width) {
            size_t cut = line_first;
            for (size_t next;
                 cut < line_last && (next = cluster_end(cut)) <= line_last && width_of(line_first, next) <= width;)
                cut = next;
            float scale = 1;
            if (cut == line_first) {
                // Its first cluster alone is wider than the line (a long sequence of
                // emoji joined into one): as many of its glyphs as fit, at least one.
                cut = line_first + 1;
                while (cut < line_last && width_of(line_first, cut + 1) <= width)
                    ++cut;
                spread_cluster(cut - 1);
                if (float alone = width_of(line_first, cut); alone > width)
                    scale = width / alone;
            }
            m_lines.push_back({ line_first, cut, scale });
            line_first = cut;
        }
        if (space == std::string_view::npos)
            break;
        position = space + 1;
    }
    m_lines.push_back({ line_first, line_last });
}

} // namespace zephrin::pdf_export
