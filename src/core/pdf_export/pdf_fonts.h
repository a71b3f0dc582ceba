#pragma once

#include "base/error.h"
#include "core/pdf_export/colour_glyphs.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct hb_blob_t;
struct hb_face_t;
struct hb_font_t;

// The faces one PDF file draws with: the document's own family first, then whatever
// face fontconfig finds for a character that family lacks. Each face records the glyphs
// drawn with it and the text each stands for, and becomes a subset embedded in the file.
// One FontSet belongs to one export; any thread.
namespace zephrin::pdf_export {

enum Style : uint8_t { Regular, Bold, Italic, BoldItalic };

class FallbackFaces;

class FontFace {
public:
    // Fails when the file does not read as a font with TrueType or CFF outlines.
    static ErrorOr<std::unique_ptr<FontFace>> load(std::filesystem::path const& path, unsigned index);
    ~FontFace();
    FontFace(FontFace const&) = delete;
    FontFace& operator=(FontFace const&) = delete;

    hb_font_t* font() const { return m_font; }
    hb_face_t* face() const { return m_face; }
    std::filesystem::path const& path() const { return m_path; }
    unsigned index() const { return m_index; }
    bool cff() const { return m_cff; }
    // A face of colour bitmaps and no outlines (CBDT, as Noto Color Emoji): its glyphs are
    // drawn as images, its text with an invisible glyph of the document's face.
    bool bitmap() const { return m_bitmap; }
    // A face whose glyphs may be drawn as layers of its other glyphs, each in a colour
    // of its palette (COLR version 0 and CPAL), outlines the file embeds.
    bool layered() const { return m_layered; }
    // The layers of `glyph`, bottom first, each a glyph of the face and its colour (red,
    // green, blue; nothing for the text's own colour); none when it has no layers.
    struct Layer {
        uint32_t glyph;
        std::optional<std::array<uint8_t, 3>> colour;
    };
    std::vector<Layer> layers(uint32_t glyph) const;
    // The glyph's bitmap, decoded.
    ErrorOr<ColourBitmap> colour_bitmap(uint32_t glyph) const;
    // Where the glyph's ink lies: its left and top edges from its origin, its width and
    // its height (below zero, downwards), in thousandths of an em.
    std::array<float, 4> glyph_box(uint32_t glyph) const;
    unsigned units_per_em() const { return m_units_per_em; }
    // Thousandths of an em, cut towards zero.
    int ascent() const { return m_ascent; }
    int descent() const { return m_descent; }

    // The glyph of a character in the face's own character map.
    std::optional<uint32_t> nominal_glyph(char32_t code_point) const;
    // The width the file declares for an id, in thousandths of an em.
    float width(uint32_t id);
    // The glyph's own advance in thousandths of an em.
    float glyph_width(uint32_t glyph);
    // The id the page draws for `glyph` standing for `text` (UTF-8; empty for a glyph
    // that adds nothing to the text of its cluster). Each text a glyph is drawn for
    // has an id of its own, so every use comes back out of the file as its own text:
    // a TrueType glyph's first id is the glyph itself and the others lie past its
    // glyphs (the file maps them to it); a CFF face's ids are handed out in turn and
    // the file's encoding maps them to CIDs. The missing glyph always gets an id of
    // its own. With a `declared` width (not below zero) the id has that width in the
    // file rather than the glyph's: the first glyph of a cluster stands for all of it,
    // so readers place its text across the cluster (a CFF face keeps the glyph's).
    uint32_t code_for(uint32_t glyph, std::string_view text, float declared = -1);
    // The same for a text of one character, without comparing texts.
    uint32_t code_for(uint32_t glyph, char32_t code_point, std::string_view text)
    {
        if (glyph != 0 && glyph < m_home.size() && m_home[glyph] == code_point)
            return glyph;
        return code_for(glyph, text);
    }
    // Whether the glyph's outline reads whole, so the subset can hold it: a TrueType
    // glyph and the glyphs it is made of lie inside the glyf table, a CFF glyph's
    // program runs to its end (no subroutine that calls itself).
    bool glyph_readable(uint32_t glyph);
    // The top and the bottom of the ink of the glyph an id draws, in thousandths of an
    // em above the baseline.
    std::pair<int, int> ink(uint32_t id);
    // The glyph each id from code_base() on draws: the ids past a TrueType face's
    // glyphs, every id of a CFF face.
    std::vector<uint32_t> const& extra_ids() const { return m_extra_glyphs; }
    uint32_t code_base() const { return m_cff ? 0 : static_cast<uint32_t>(m_home.size()); }
    unsigned glyph_count() const { return static_cast<unsigned>(m_home.size()); }
    std::string const& postscript_name() const { return m_postscript_name; }

    // The subset of the glyphs used, as the font program the file embeds: a TrueType
    // font, or the CFF table alone. Glyph ids stay as they are.
    ErrorOr<std::string> subset_program() const;
    // Whether the face subsets at all, known once for the process per file.
    ErrorOr<void> check_subset() const;
    // The subset of the missing glyph and the space alone, as check_subset tries it.
    ErrorOr<std::string> minimal_program() const;
    // The ids drawn, each with its text, in the order of the ids.
    std::vector<std::pair<uint32_t, std::string>> used_codes() const;
    // The face's bounding box, italic angle and capital height in thousandths of an em.
    std::array<int, 4> bounding_box() const;
    float italic_angle() const;
    int cap_height() const;

private:
    FontFace() = default;

    std::filesystem::path m_path;
    unsigned m_index { 0 };
    hb_blob_t* m_blob { nullptr };
    hb_face_t* m_face { nullptr };
    hb_font_t* m_font { nullptr };
    bool m_cff { false };
    bool m_bitmap { false };
    bool m_layered { false };
    unsigned m_units_per_em { 1000 };
    int m_ascent { 0 };
    int m_descent { 0 };
    std::string m_postscript_name;
    std::vector<float> m_widths;
    // Per glyph, its ink's top and bottom once measured.
    std::unordered_map<uint32_t, std::pair<int, int>> m_ink;
    // Per glyph: 0 not yet read, 1 readable, 2 not.
    std::vector<uint8_t> m_readable;
    bool glyf_glyph_readable(uint32_t glyph, unsigned depth);
    ErrorOr<std::string> subset_of(std::span<uint32_t const> glyphs) const;
    // Per glyph, the character its own id stands for; NO_TEXT while it is not drawn,
    // TEXT_ELSEWHERE when the text (empty or more than one character) is in m_texts.
    static constexpr char32_t NO_TEXT = 0xFFFFFFFF;
    static constexpr char32_t TEXT_ELSEWHERE = 0xFFFFFFFE;
    std::vector<char32_t> m_home;
    std::unordered_map<uint32_t, std::string> m_texts;
    // The ids of their own by glyph (four bytes) and text.
    std::unordered_map<std::string, uint32_t> m_extra_codes;
    std::vector<uint32_t> m_extra_glyphs;
    // A CFF face's first id for each glyph, for when ids run out.
    std::unordered_map<uint32_t, uint32_t> m_first_codes;
    // The width each id from code_base() on declares; below zero for its glyph's.
    std::vector<float> m_extra_widths;
};

class FontSet {
public:
    // The document's four faces; fails with "Failed to load <face> font: ..." when one
    // does not load. Characters they lack come from `fallbacks` (pdf_font_discovery.h),
    // by default the process's own, found on the calling thread on first use.
    static ErrorOr<std::unique_ptr<FontSet>> load(std::array<std::filesystem::path, 4> const& primaries,
        std::shared_ptr<FallbackFaces const> fallbacks = nullptr);
    ~FontSet();

    // Faces are numbered in the order they join the file; the four primaries first.
    FontFace& face(size_t number) { return *m_faces[number]; }
    size_t primary(Style style) const { return style; }
    bool is_primary(size_t number) const { return number < 4; }
    size_t face_count() const { return m_faces.size(); }
    bool face_used(size_t number) const { return m_faces_used[number]; }
    void mark_used(size_t number) { m_faces_used[number] = true; }

    // The face that draws `code_point` in `style`: the primary when it has the
    // character, else the first fallback face for the style that has it;
    // nothing when no installed face has it.
    std::optional<size_t> face_for(Style style, char32_t code_point);
    // The first colour face fontconfig lists for the style that has every one of
    // `code_points`: an emoji asked for as an emoji is drawn in colour where it can be.
    std::optional<size_t> colour_face_covering(Style style, std::span<char32_t const> code_points);
    // A face of colour bitmaps or of coloured layers, kept for emoji.
    bool colour(size_t number) const { return m_faces[number]->bitmap() || m_faces[number]->layered(); }
    // The face that draws every one of `code_points` in `style`: the primary when it
    // has them all, else `preferred` when it does, else the first face fontconfig
    // lists for the style that has them all (not a colour face); nothing when no face
    // has them all.
    std::optional<size_t> face_covering(
        Style style, std::span<char32_t const> code_points, std::optional<size_t> preferred = std::nullopt);
    // Leaves a face that failed out of the rest of the export; the text it would
    // have drawn goes to the next face that has it.
    void drop(size_t number);
    bool dropped(size_t number) const { return m_dropped[number]; }
    // Whether the face is in use and has every one of `code_points`.
    bool covers(size_t number, std::span<char32_t const> code_points) const;

private:
    FontSet() = default;
    struct Candidates;
    Candidates& candidates(Style style);
    // The number of the n-th candidate face of `style`, loaded on first use; nothing
    // when it does not load or was dropped.
    std::optional<size_t> candidate_face(Style style, size_t candidate);

    std::shared_ptr<FallbackFaces const> m_fallbacks;
    std::vector<std::unique_ptr<FontFace>> m_faces;
    std::vector<bool> m_faces_used;
    std::vector<bool> m_dropped;
    std::array<std::unique_ptr<Candidates>, 4> m_candidates;
    std::array<std::unordered_map<char32_t, std::optional<size_t>>, 4> m_chosen;
    // Files that failed to load, so each is tried once.
    std::unordered_set<std::string> m_broken;
};

} // namespace zephrin::pdf_export
