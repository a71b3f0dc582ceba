#pragma once

#include "core/pdf_export/pdf_fonts.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct hb_buffer_t;
struct hb_glyph_info_t;

// One line of text (no line feed in it) to the glyphs that draw it: the line cut into
// grapheme clusters, one face chosen for each run of one script (or for a cluster where
// no face has the whole run), the text shaped by HarfBuzz in runs of one face, script
// and direction, the levels of the bidirectional algorithm resolved by ICU. Each glyph
// is recorded with its face together with the text it stands for, so the file maps it
// back. One LineShaper belongs to one export; one thread at a time.
namespace zephrin::pdf_export {

// One glyph of a line, in the order the line is read (logical order).
struct Glyph {
    uint32_t face;
    // The id the page draws, which the file maps to the glyph and to the text it
    // stands for (FontFace::code_for), and the glyph of the face it draws. A glyph of a
    // face of bitmaps is drawn as its image, and its id is one of the document's face
    // (`Style` of the line) drawn invisibly, for its text.
    uint32_t id;
    uint32_t glyph;
    // The byte of the line where its character (or cluster) starts.
    uint32_t cluster;
    uint8_t level;
    // Thousandths of the text size.
    float advance;
    float x_offset;
    float y_offset;
};

class LineShaper {
public:
    explicit LineShaper(FontSet& fonts);
    ~LineShaper();
    LineShaper(LineShaper const&) = delete;
    LineShaper& operator=(LineShaper const&) = delete;

    // Replaces `glyphs` with those of `line`.
    void shape(std::string_view line, Style style, uint8_t paragraph_level, std::vector<Glyph>& glyphs);

private:
    struct CodePoint {
        char32_t value;
        uint32_t offset;
        uint32_t length;
    };
    std::vector<uint8_t> bidi_levels(uint8_t paragraph_level) const;
    bool shape_once(std::string_view line, Style style, uint8_t paragraph_level, std::vector<Glyph>& glyphs);
    void find_clusters();
    void choose_faces(Style style);
    bool starts_cluster(size_t point) const;
    void map_run(size_t start, size_t end, uint8_t level);
    // False when the face cannot draw a glyph of the run, or shapes it into more glyphs
    // than any script needs; it is dropped then.
    bool shape_run(size_t start, size_t end, uint8_t level);
    // Whether no cluster of the shaped run [start, end) has more than
    // MAX_GLYPHS_PER_CHARACTER glyphs for each of its characters: a face whose
    // substitutions feed themselves turns one letter into thousands.
    bool within_glyph_bound(hb_glyph_info_t const* infos, unsigned count, size_t start, size_t end) const;
    static constexpr size_t MAX_GLYPHS_PER_CHARACTER = 64;

    FontSet& m_fonts;
    std::string_view m_line;
    Style m_style { Regular };
    std::vector<Glyph>* m_glyphs { nullptr };
    std::vector<CodePoint> m_points;
    // Per code point: its face and its script (ICU's UScriptCode).
    std::vector<uint32_t> m_faces;
    std::vector<int> m_scripts;
    // The code points that begin grapheme clusters, when the faces were chosen.
    std::vector<uint32_t> m_cluster_starts;
    // The face that last drew a whole run of a script, by script and style.
    std::unordered_map<int, size_t> m_script_faces;
    hb_buffer_t* m_buffer { nullptr };
    std::unordered_set<char32_t> m_missing;
};

// Gives each glyph of one cluster (in the order read) a piece of the cluster's `text` in
// turn, each as wide as its glyph: for a cluster whose text is too long for one glyph to
// stand for (readers take at most some sixty characters from one), or that a line
// breaks between its glyphs.
void spread_text(FontSet& fonts, Style style, std::span<Glyph> glyphs, std::string_view text);

// The UTF-16 units of text one glyph stands for at most before its cluster's text is spread.
constexpr size_t MAX_TEXT_UNITS_OF_ONE_GLYPH = 48;

// Whether a paragraph reads right to left (1) or left to right (0): its first strong
// character decides.
uint8_t paragraph_level_of(std::string_view text);

// The visual order of a line's glyphs from their levels (as ubidi_reorderVisual).
void visual_order(std::span<uint8_t const> levels, std::span<int32_t> order);

} // namespace zephrin::pdf_export
