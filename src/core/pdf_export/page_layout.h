#pragma once

#include "base/error.h"
#include "core/pdf_export/pdf_objects.h"
#include "core/pdf_export/text_shaping.h"
#include "core/pdf_export/tiptap_layout.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Paragraphs on A4 pages: lines broken greedily at spaces (a word wider than the line
// cut between clusters, a cluster wider than the line between its glyphs), right-to-left paragraphs set from the right
// margin, a page written to the file as soon as it is full. One PageLayout belongs to one export.
namespace zephrin::pdf_export {

class PageLayout {
public:
    PageLayout(FontSet& fonts, pdf::ObjectWriter& output, pdf::Reference pages, pdf::Reference resources);

    ErrorOr<void> add(Paragraph const& paragraph);
    // Starts the first page unless one is open.
    ErrorOr<void> page();
    // Writes the open page, if any.
    ErrorOr<void> finish_page();
    std::vector<pdf::Reference> const& page_objects() const { return m_page_objects; }
    // The images the pages draw (the pictures of colour glyphs), by their resource names.
    std::vector<std::pair<std::string, pdf::Reference>> const& images() const { return m_images; }

private:
    // One line of a paragraph: its glyphs [first, last), drawn `scale` times as wide
    // (below 1 only for a glyph wider than the line).
    struct Line {
        size_t first;
        size_t last;
        float scale { 1 };
    };

    ErrorOr<void> new_page();
    void lay_out_line(std::string_view text, Style style, uint8_t paragraph_level, float size, float width);
    size_t glyph_at(size_t offset) const;
    // How far the line of glyphs [first, last) reaches above and below its baseline, in
    // thousandths of the text size.
    std::pair<float, float> line_extent(size_t first, size_t last, int ascent, int descent);
    size_t cluster_end(size_t index) const;
    // Gives each glyph of the cluster of glyph `index` its piece of the cluster's text
    // and its own width, so the parts of a cluster on two lines each read and measure
    // as themselves.
    void spread_cluster(size_t index);
    void draw(
        Line const& line, uint8_t paragraph_level, float left, float width, float baseline, float size, Rgb color);

    // The resource name of the image of a glyph of a face of bitmaps, written on first
    // use; nothing when its bitmap does not decode.
    std::optional<std::string> image_of(uint32_t face, uint32_t glyph);

    FontSet& m_fonts;
    pdf::ObjectWriter& m_output;
    Style m_style { Regular };
    LineShaper m_shaper;
    pdf::Reference m_pages_object;
    pdf::Reference m_resources_object;
    pdf::Reference m_page_object { 0 };
    std::vector<pdf::Reference> m_page_objects;
    std::string m_content;
    float m_y { 0 };

    std::string_view m_line_text;
    std::vector<Glyph> m_glyphs;
    std::vector<double> m_sums;
    std::vector<Line> m_lines;
    std::vector<int32_t> m_order;
    // Where a line's pictures go: the image's lower left corner and size, in points.
    struct Picture {
        uint32_t face;
        uint32_t glyph;
        float left;
        float bottom;
        float width;
        float height;
    };
    std::vector<Picture> m_pictures;
    std::vector<FontFace::Layer> m_layers;
    std::unordered_map<uint64_t, std::optional<std::string>> m_image_names;
    std::vector<std::pair<std::string, pdf::Reference>> m_images;
    std::vector<uint8_t> m_levels;
};

} // namespace zephrin::pdf_export
