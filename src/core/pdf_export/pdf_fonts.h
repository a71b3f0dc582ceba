#pragma once

#include "base/error.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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
    unsigned units_per_em() const { return m_units_per_em; }
    // Thousandths of an em, cut towards zero.
    int ascent() const { return m_ascent; }
    int descent() const { return m_descent; }

    // The glyph of a character in the face's own character map.
    std::optional<uint32_t> nominal_glyph(char32_t code_point) const;
    // The glyph's own advance in thousandths of an em (the width the file declares).
    float width(uint32_t glyph);
    // Records that `glyph` is drawn for `text` (UTF-8); the first text given stays.
    void use(uint32_t glyph, std::string_view text)
    {
        if (glyph < m_used.size() && !m_used[glyph])
            note_use(glyph, text);
    }
    // An id of its own for `code_point` drawn with `glyph` (glyph 0, the missing-glyph
    // box, for a character the face lacks; the mirrored glyph of a bracket in
    // right-to-left text), so the character's own text survives in the file. A CFF
    // face, or one with no ids left, has no such ids and gives the glyph itself.
    uint32_t id_of_its_own(char32_t code_point, uint32_t glyph, std::string_view text);
    // The glyph each id past the face's glyphs draws.
    std::vector<uint32_t> const& extra_ids() const { return m_extra_glyphs; }
    unsigned glyph_count() const { return static_cast<unsigned>(m_used.size()); }
    std::string const& postscript_name() const { return m_postscript_name; }

    // The subset of the glyphs used, as the font program the file embeds: a TrueType
    // font, or the CFF table alone. Glyph ids stay as they are.
    ErrorOr<std::string> subset_program() const;
    // The glyphs used, each with its text, in glyph order.
    std::vector<std::pair<uint32_t, std::string>> used_glyphs() const;
    // The face's bounding box, italic angle and capital height in thousandths of an em.
    std::array<int, 4> bounding_box() const;
    float italic_angle() const;
    int cap_height() const;

private:
    FontFace() = default;
    void note_use(uint32_t glyph, std::string_view text);

    std::filesystem::path m_path;
    unsigned m_index { 0 };
    hb_blob_t* m_blob { nullptr };
    hb_face_t* m_face { nullptr };
    hb_font_t* m_font { nullptr };
    bool m_cff { false };
    unsigned m_units_per_em { 1000 };
    int m_ascent { 0 };
    int m_descent { 0 };
    std::string m_postscript_name;
    std::vector<float> m_widths;
    std::vector<bool> m_used;
    std::unordered_map<uint32_t, std::string> m_texts;
    std::unordered_map<char32_t, uint32_t> m_extra_ids;
    std::vector<uint32_t> m_extra_glyphs;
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
    size_t face_count() const { return m_faces.size(); }
    bool face_used(size_t number) const { return m_faces_used[number]; }
    void mark_used(size_t number) { m_faces_used[number] = true; }

    // The face that draws `code_point` in `style`: the primary when it has the
    // character, else the first fallback face for the style that has it;
    // nothing when no installed face has it.
    std::optional<size_t> face_for(Style style, char32_t code_point);

private:
    FontSet() = default;
    struct Candidates;
    Candidates& candidates(Style style);

    std::shared_ptr<FallbackFaces const> m_fallbacks;
    std::vector<std::unique_ptr<FontFace>> m_faces;
    std::vector<bool> m_faces_used;
    std::array<std::unique_ptr<Candidates>, 4> m_candidates;
    std::array<std::unordered_map<char32_t, std::optional<size_t>>, 4> m_chosen;
    // Files that failed to load, so each is tried once.
    std::unordered_set<std::string> m_broken;
};

} // namespace zephrin::pdf_export
