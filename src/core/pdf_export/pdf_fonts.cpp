/*
 * Loads font faces through HarfBuzz, hands out the ids by which a PDF shows their glyphs, measures
 * them and cuts each face down to the glyphs used. FontFace::code_for records each id with its
 * text and width; width, used_codes and subset_program read that record, so the last two are
 * complete only after the last code_for. FontSet keeps the four primary faces as numbers 0 to 3
 * and appends fallback faces as characters call for them, so a face's number never changes. A
 * fallback must load and pass check_subset before it draws anything. Measures are in thousandths
 * of the em.
 */
#include "core/pdf_export/pdf_fonts.h"

#include "base/files/file_read.h"
#include "base/log.h"
#include "base/process/shared_library.h"
#include "base/text/unicode.h"
#include "core/pdf_export/pdf_font_discovery.h"

#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>

namespace zephrin::pdf_export {

namespace {

    // In the order of the paths given to FontSet::load; the names appear only in its error
    // messages.
    constexpr std::array<std::string_view, 4> STYLE_NAMES { "regular", "bold", "italic", "bold italic" };

    // Font tables store numbers high byte first: 0x01 0xF4 reads as 500. The casts to uint8_t keep
    // a byte above 0x7F from being sign-extended. The caller must have checked that two bytes are
    // there.
    uint16_t read_u16(char const* data) { return static_cast<uint16_t>((uint8_t(data[0]) << 8) | uint8_t(data[1])); }

    // Holds a reference to one table of a face while its bytes are read. A table the face lacks
    // gives no bytes, which FontFace::load uses to tell the kinds of font apart. The view from
    // bytes() lasts only as long as this object, so whatever must outlive it has to be copied.
    struct TableBlob {
        hb_blob_t* blob;
        explicit TableBlob(hb_face_t* face, char const tag[4])
            : blob(hb_face_reference_table(face, HB_TAG(tag[0], tag[1], tag[2], tag[3])))
        {
        }
        ~TableBlob() { hb_blob_destroy(blob); }
        TableBlob(TableBlob const&) = delete;
        TableBlob& operator=(TableBlob const&) = delete;
        std::string_view bytes() const
        {
            unsigned length = 0;
            char const* data = hb_blob_get_data(blob, &length);
            return { data, length };
        }
    };

    // HarfBuzz's subsetter is a library of its own that only an export with a document
    // needs; it is opened then, not on every start.
    struct Subsetter {
        // decltype takes each pointer's type from HarfBuzz's header, so calls through these
        // pointers are checked like direct calls.
        decltype(&hb_subset_input_create_or_fail) input_create;
        decltype(&hb_subset_input_destroy) input_destroy;
        decltype(&hb_subset_input_glyph_set) glyph_set;
        decltype(&hb_subset_input_set) set;
        decltype(&hb_subset_input_set_flags) set_flags;
        decltype(&hb_subset_or_fail) subset;
    };

    ErrorOr<Subsetter> open_subsetter()
    {
        auto library = TRY(SharedLibrary::open("libharfbuzz-subset.so.0"));
// One name gives both the symbol looked up and the type it is used with, so the two cannot differ.
// TRY leaves open_subsetter with the error when a symbol is missing.
#define ZEPHRIN_SUBSET_FUNCTION(name) TRY(library.function<decltype(name)>(#name))
        return Subsetter {
            .input_create = ZEPHRIN_SUBSET_FUNCTION(hb_subset_input_create_or_fail),
            .input_destroy = ZEPHRIN_SUBSET_FUNCTION(hb_subset_input_destroy),
            .glyph_set = ZEPHRIN_SUBSET_FUNCTION(hb_subset_input_glyph_set),
            .set = ZEPHRIN_SUBSET_FUNCTION(hb_subset_input_set),
            .set_flags = ZEPHRIN_SUBSET_FUNCTION(hb_subset_input_set_flags),
            .subset = ZEPHRIN_SUBSET_FUNCTION(hb_subset_or_fail),
        };
#undef ZEPHRIN_SUBSET_FUNCTION
    }

    // Only subset_of calls this, so loading and measuring faces work without the library; a
    // failure to open it comes back as the error of a subset.
    ErrorOr<Subsetter const*> subsetter() { return open_when_needed<open_subsetter>(); }

    // The font file mapped, as HarfBuzz would map it, but opened so that a path that
    // became a FIFO since it was listed fails rather than waits. A failure names the
    // system's reason: under descriptor or memory pressure that is what the user can act on.
    ErrorOr<hb_blob_t*> blob_of_font_file(std::filesystem::path const& path)
    {
        auto unreadable = [&](int error_number) {
            return make_error(Error::from_errno(fmt::format("{} cannot be read", path.string()), error_number));
        };
        auto file = open_regular_file(path);
        if (!file) {
            // An error with a system number is reported by that number; without one the reason is
            // only in the error's own message, so that is kept and the path put before it.
            if (file.error().os_error != 0)
                return unreadable(file.error().os_error);
            return make_error(std::move(file.error()).with_context(fmt::format("{} cannot be read: ", path.string())));
        }
        struct stat status { };
        if (fstat(file->get(), &status) != 0)
            return unreadable(errno);
        // A mapping of no bytes is refused by mmap, and a HarfBuzz blob's length is an unsigned
        // int: a file of 4 GiB and 10 bytes would pass through the cast below as 10 bytes.
        if (status.st_size <= 0 || status.st_size > UINT32_MAX)
            return make_error(fmt::format("{} cannot be read: its size ({} bytes) is no font's", path.string(),
                                  static_cast<int64_t>(status.st_size)),
                ErrorKind::InvalidInput);
        auto size = static_cast<size_t>(status.st_size);
        // The mapping does not depend on the descriptor, so it stays valid after `file` closes at
        // the end of this function.
        void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->get(), 0);
        if (data == MAP_FAILED)
            return unreadable(errno);
        struct Mapping {
            void* data;
            size_t size;
        };
        // HarfBuzz calls this when the last reference to the blob goes. The file therefore stays
        // mapped while a face made from the blob, or a table borrowed from that face, is still in
        // use.
        auto destroy = [](void* user_data) {
            auto* mapping = static_cast<Mapping*>(user_data);
            munmap(mapping->data, mapping->size);
            delete mapping;
        };
        auto* mapping = new (std::nothrow) Mapping { data, size };
        // No blob owns the mapping yet, so it is undone by hand here.
        if (!mapping) {
            munmap(data, size);
            return unreadable(ENOMEM);
        }
        hb_blob_t* blob = hb_blob_create_or_fail(static_cast<char const*>(data), static_cast<unsigned>(size),
            HB_MEMORY_MODE_READONLY_MAY_MAKE_WRITABLE, mapping, destroy);
        if (!blob) {
            destroy(mapping);
            return unreadable(ENOMEM);
        }
        return blob;
    }

    // Cuts towards zero: 1229 units of 2048 give 600, and -501 give -244. The 64-bit parameter
    // keeps the product from overflowing and the division signed although units_per_em is
    // unsigned. units_per_em must not be zero, which FontFace::load sees to.
    int per_mille(int64_t units, unsigned units_per_em) { return static_cast<int>(units * 1000 / units_per_em); }

    // A PostScript name as a PDF name may hold it.
    std::string name_token(std::string_view name)
    {
        // Spaces, control characters, bytes outside ASCII and PDF's delimiters are left out rather
        // than escaped: "Some Sans/Bold" becomes "SomeSansBold". Nothing may remain, and
        // FontFace::load then puts a name of its own.
        std::string out;
        for (char c : name) {
            if (c > 0x20 && c < 0x7F && !std::string_view("()<>[]{}/%#").contains(c))
                out += c;
        }
        return out;
    }

    // Whether a CFF table's top dictionary names a registry and ordering (ROS): its
    // glyphs are then addressed by CID.
    bool cid_keyed(std::string_view cff)
    {
        // A table that is cut short or malformed counts as not keyed by CID. The walk goes past
        // the header and the INDEX of names to the first top dictionary, then over its operands
        // and operators.
        if (cff.size() < 4)
            return false;
        // The header's third byte is the header's own length, so the first INDEX begins there.
        size_t at = static_cast<uint8_t>(cff[2]);
        // Steps over one INDEX; gives its first element.
        auto index = [&](std::string_view& first) {
            if (at + 3 > cff.size())
                return false;
            // An empty INDEX is its two count bytes alone, without an offset size or offsets;
            // `first` is then left as it was.
            size_t count = read_u16(cff.data() + at);
            at += 2;
            if (count == 0)
                return true;
            size_t size = static_cast<uint8_t>(cff[at++]);
            if (size < 1 || size > 4 || at + (count + 1) * size > cff.size())
                return false;
            auto offset = [&](size_t i) {
                size_t value = 0;
                for (size_t b = 0; b < size; ++b)
                    value = value << 8 | static_cast<uint8_t>(cff[at + i * size + b]);
                return value;
            };
            // Offsets in an INDEX count from 1, so the base is the byte before the data. With one
            // element and one-byte offsets at position p, the data begins at p + 2; the base is p
            // + 1, and the first offset, 1, leads to p + 2.
            size_t data = at + (count + 1) * size - 1;
            size_t begin = data + offset(0);
            size_t end = data + offset(1);
            size_t last = data + offset(count);
            if (begin > end || end > cff.size() || last > cff.size())
                return false;
            first = cff.substr(begin, end - begin);
            // The last offset marks the end of all elements, so the next INDEX starts there
            // however many this one has.
            at = last;
            return true;
        };
        std::string_view names;
        std::string_view top;
        if (!index(names) || !index(top))
            return false;
        // Operands must be stepped over by their exact length, or their bytes would pass for
        // operators: the number 3102 is stored as 28 12 30, and its last two bytes are the ROS
        // operator looked for here.
        for (size_t i = 0; i < top.size();) {
            auto b0 = static_cast<uint8_t>(top[i]);
            if (b0 == 12) {
                if (i + 1 < top.size() && static_cast<uint8_t>(top[i + 1]) == 30)
                    return true;
                i += 2;
            } else if (b0 <= 21)
                i += 1;
            else if (b0 == 28)
                i += 3;
            else if (b0 == 29)
                i += 5;
            else if (b0 == 30) {
                // A real number is packed in half bytes and ends with a half byte of 0xF in either
                // position; the second increment steps over the byte that holds it.
                ++i;
                while (i < top.size() && (static_cast<uint8_t>(top[i]) & 0x0F) != 0x0F
                    && (static_cast<uint8_t>(top[i]) >> 4) != 0x0F)
                    ++i;
                ++i;
            } else if (b0 >= 247 && b0 <= 254)
                i += 2;
            else
                i += 1;
        }
        return false;
    }

} // namespace

// Each HarfBuzz object goes into the face as soon as it is made, so a later error return releases
// it through the destructor.
ErrorOr<std::unique_ptr<FontFace>> FontFace::load(std::filesystem::path const& path, unsigned index)
{
    hb_blob_t* blob = TRY(blob_of_font_file(path));
    std::unique_ptr<FontFace> face(new FontFace);
    face->m_path = path;
    face->m_index = index;
    face->m_blob = blob;
    // hb_face_create does not return null for bytes it cannot use: the face is then empty, and the
    // glyph count of zero below gives it away.
    face->m_face = hb_face_create(blob, index);
    face->m_font = hb_font_create(face->m_face);
    unsigned glyphs = hb_face_get_glyph_count(face->m_face);
    bool glyf = TableBlob(face->m_face, "glyf").bytes().size() > 0;
    face->m_cff = TableBlob(face->m_face, "CFF ").bytes().size() > 0;
    // Bitmaps count only where the face has no outlines at all; a face with both is treated as an
    // outline face, and its text is embedded rather than drawn as images.
    face->m_bitmap = !glyf && !face->m_cff && TableBlob(face->m_face, "CBDT").bytes().size() > 0
        && TableBlob(face->m_face, "CBLC").bytes().size() > 0;
    face->m_layered = !face->m_bitmap && hb_ot_color_has_layers(face->m_face) && hb_ot_color_has_palettes(face->m_face);
    if (glyphs == 0 || (!glyf && !face->m_cff && !face->m_bitmap))
        return make_error(fmt::format("not a TrueType, CFF or colour bitmap font ({})", path.string()));
    // per_mille divides by this, so a face that states zero must not get through.
    face->m_units_per_em = std::max(1u, hb_face_get_upem(face->m_face));
    hb_position_t ascender = 0;
    hb_position_t descender = 0;
    hb_ot_metrics_get_position_with_fallback(face->m_font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascender);
    hb_ot_metrics_get_position_with_fallback(face->m_font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descender);
    face->m_ascent = per_mille(ascender, face->m_units_per_em);
    // The descent is kept negative whichever sign the font uses: 434 and -434 units of 2048 both
    // give -211.
    face->m_descent = -std::abs(per_mille(descender, face->m_units_per_em));
    char name[128];
    unsigned length = sizeof name;
    // HarfBuzz sets `length` to the bytes it wrote, zero when the font has no such name, so the
    // buffer is never read beyond them.
    hb_ot_name_get_utf8(face->m_face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &length, name);
    face->m_postscript_name = name_token(std::string_view(name, length));
    if (face->m_postscript_name.empty())
        face->m_postscript_name = "Font";
    // One entry for each glyph: a width below zero is not measured yet, NO_TEXT means that no text
    // is recorded under the glyph's own id, and 0 in m_readable means not examined. All three have
    // the same size, so a check against one bounds the glyph for the others.
    face->m_widths.assign(glyphs, -1);
    face->m_home.assign(glyphs, NO_TEXT);
    face->m_readable.assign(glyphs, 0);
    return face;
}

// The font holds a reference to the face and the face one to the blob, so each call gives up only
// this object's own.
FontFace::~FontFace()
{
    hb_font_destroy(m_font);
    hb_face_destroy(m_face);
    hb_blob_destroy(m_blob);
}

std::optional<uint32_t> FontFace::nominal_glyph(char32_t code_point) const
{
    hb_codepoint_t glyph = 0;
    if (!hb_font_get_nominal_glyph(m_font, code_point, &glyph))
        return std::nullopt;
    return glyph;
}

// Gives the id to show `glyph` by when it stands for `text` with the width `declared`, a negative
// one meaning the face's own. One id has one text and one width, so the same request gets the same
// id and a new pairing gets a new one. If glyph 36 first draws "A" in a TrueType face, its id is
// 36; drawn later for a Greek letter of the same shape, it gets the next id from code_base() on. A
// glyph the face does not have is returned unrecorded.
uint32_t FontFace::code_for(uint32_t glyph, std::string_view text, float declared)
{
    if (glyph >= m_home.size())
        return glyph;
    // Ids are drawn by CID in a CFF face: they cannot be given widths of their own.
    if (declared >= 0 && (m_cff || declared == glyph_width(glyph)))
        declared = -1;
    // A text of one character is kept as a code point in m_home, which spares a string for nearly
    // every glyph of plain text; a ligature's text, or an empty one, goes to m_texts.
    auto step = text.empty() ? unicode::Utf8Step {} : unicode::utf8_step(text);
    bool one_character = !text.empty() && step.length == text.size();
    char32_t& home = m_home[glyph];
    // A CFF face's glyphs are drawn by CID through an encoding of the file's own, so
    // its ids are handed out in turn from zero; a TrueType glyph's first id is itself.
    if (glyph != 0 && declared < 0 && !m_cff) {
        // First use of the glyph with its own width. Glyph 0 and a glyph with a declared width
        // never come here: they take an extra id below.
        if (home == NO_TEXT) {
            if (one_character) {
                home = step.code_point;
            } else {
                home = TEXT_ELSEWHERE;
                m_texts.emplace(glyph, std::string(text));
            }
            return glyph;
        }
        // TEXT_ELSEWHERE is set only together with an entry in m_texts, so the lookup finds one.
        if (one_character ? home == step.code_point : home == TEXT_ELSEWHERE && m_texts.find(glyph)->second == text)
            return glyph;
    }
    // The key is four bytes of glyph, four of the width's bits and then the text. The first eight
    // have a fixed length, so two different requests cannot make the same key. A declared width
    // equal to the glyph's own was turned into -1 above and shares the key of an undeclared one.
    std::string key(8, '\0');
    auto width_bits = std::bit_cast<uint32_t>(declared);
    for (int i = 0; i < 4; ++i) {
        key[static_cast<size_t>(i)] = static_cast<char>(glyph >> (8 * i));
        key[static_cast<size_t>(4 + i)] = static_cast<char>(width_bits >> (8 * i));
    }
    key += text;
    if (auto known = m_extra_codes.find(key); known != m_extra_codes.end())
        return known->second;
    // Ids are two bytes in the file: when they run out, the glyph's first id.
    if (code_base() + m_extra_glyphs.size() > 0xFFFF) {
        // Past the limit, the text and width asked for are given up and the glyph is shown under
        // an id it already has; a CFF glyph without one is shown as id 0. With code_base() at
        // 65000, ids 65000 to 65535 leave room for 536 extra ones.
        if (m_cff) {
            auto first = m_first_codes.find(glyph);
            return first != m_first_codes.end() ? first->second : 0;
        }
        // Recording a text here also marks the glyph as used; otherwise subset_program would leave
        // it out while the page still shows it.
        if (home == NO_TEXT) {
            home = TEXT_ELSEWHERE;
            m_texts.emplace(glyph, text.empty() ? std::string("\uFFFD") : std::string(text));
        }
        return glyph;
    }
    auto code = static_cast<uint32_t>(code_base() + m_extra_glyphs.size());
    // try_emplace keeps the glyph's earliest id, the one the overflow case above falls back on.
    if (m_cff)
        m_first_codes.try_emplace(glyph, code);
    // An extra id is code_base() plus its position in these two vectors, so they must grow
    // together and never lose an entry.
    m_extra_glyphs.push_back(glyph);
    m_extra_widths.push_back(declared);
    m_extra_codes.emplace(std::move(key), code);
    m_texts.emplace(code, std::string(text));
    return code;
}

// Top and bottom of the glyph's ink relative to the baseline, in thousandths of the em. Zeros mean
// that nothing is known or nothing is drawn.
std::pair<int, int> FontFace::ink(uint32_t id)
{
    // HarfBuzz's reader of CFF outlines holds megabytes for a CJK face: its lines
    // keep to the face's ascender and descender, which are generous.
    if (m_cff)
        return { 0, 0 };
    uint32_t glyph = id;
    // An extra id is turned back into its glyph, so all ids of one glyph share one measurement.
    if (id >= code_base() && id - code_base() < m_extra_glyphs.size())
        glyph = m_extra_glyphs[id - code_base()];
    // The entry is made before measuring: a glyph without extents keeps its zeros and is not asked
    // for again.
    auto [known, added] = m_ink.try_emplace(glyph, 0, 0);
    if (added) {
        hb_glyph_extents_t extents {};
        // HarfBuzz gives the height downwards as a negative number, so the sum is the bottom edge:
        // a bearing of 1400 and a height of -1800 in an em of 2048 give 683 and -195.
        if (hb_font_get_glyph_extents(m_font, glyph, &extents))
            known->second = { per_mille(extents.y_bearing, m_units_per_em),
                per_mille(extents.y_bearing + extents.height, m_units_per_em) };
    }
    return known->second;
}

bool FontFace::glyph_readable(uint32_t glyph)
{
    // A bitmap that does not decode is drawn as nothing; its text stays.
    if (glyph >= m_readable.size() || m_bitmap)
        return true;
    // The answer is kept in m_readable: 0 is not examined, 1 readable, 2 unreadable.
    if (m_readable[glyph] == 0) {
        bool readable = true;
        if (m_cff) {
            // Running a glyph's program takes HarfBuzz's CFF reader, megabytes for a
            // CJK face: the faces Debian installed are left to the subset at the end.
            hb_glyph_extents_t extents {};
            readable = m_path.string().starts_with("/usr/share/fonts/")
                || hb_font_get_glyph_extents(m_font, glyph, &extents);
        } else {
            readable = glyf_glyph_readable(glyph, 0);
        }
        m_readable[glyph] = readable ? 1 : 2;
    }
    return m_readable[glyph] == 1;
}

// Checks that a TrueType glyph lies whole within its tables, following the components of
// composites. For a simple glyph only its place and header are checked; its points are not parsed.
bool FontFace::glyf_glyph_readable(uint32_t glyph, unsigned depth)
{
    // Composite glyphs nest; a font whose components nest deeper than this is broken.
    if (depth > 8 || glyph >= m_readable.size())
        return false;
    TableBlob head(m_face, "head");
    TableBlob loca(m_face, "loca");
    TableBlob glyf(m_face, "glyf");
    auto head_bytes = head.bytes();
    auto loca_bytes = loca.bytes();
    auto glyf_bytes = glyf.bytes();
    // The whole table is 54 bytes; the field at 50 tells whether loca has two-byte or four-byte
    // entries.
    if (head_bytes.size() < 54)
        return false;
    bool long_offsets = read_u16(head_bytes.data() + 50) != 0;
    size_t entry = long_offsets ? 4 : 2;
    // The glyph's end is the start of the next one, so entry glyph + 1 must be there as well,
    // which takes glyph + 2 entries.
    if (loca_bytes.size() < (glyph + 2) * entry)
        return false;
    auto offset = [&](uint32_t index) -> size_t {
        char const* at = loca_bytes.data() + index * entry;
        // Short entries hold half the offset: 0x0100 means byte 512.
        if (long_offsets)
            return static_cast<size_t>(read_u16(at)) << 16 | read_u16(at + 2);
        return static_cast<size_t>(read_u16(at)) * 2;
    };
    size_t start = offset(glyph);
    size_t end = offset(glyph + 1);
    if (start > end || end > glyf_bytes.size())
        return false;
    // Equal offsets are how a font stores a glyph without an outline, such as the space.
    if (end == start)
        return true;
    // The glyph's header is ten bytes, a contour count and a bounding box; a negative count marks
    // a composite.
    if (end - start < 10)
        return false;
    auto data = glyf_bytes.substr(start, end - start);
    if (static_cast<int16_t>(read_u16(data.data())) >= 0)
        return true;
    // A composite: each component is a glyph of the face that reads whole.
    constexpr uint16_t ARGUMENTS_ARE_WORDS = 0x0001;
    constexpr uint16_t HAVE_A_SCALE = 0x0008;
    constexpr uint16_t MORE_COMPONENTS = 0x0020;
    constexpr uint16_t HAVE_AN_X_AND_Y_SCALE = 0x0040;
    constexpr uint16_t HAVE_A_TWO_BY_TWO = 0x0080;
    // Component records follow the header. Each has flags, a glyph, two arguments of one or two
    // bytes and perhaps a transform: with word arguments and one scale it is 4 + 4 + 2 = 10 bytes.
    // Each round moves on by at least six bytes, so the loop ends with the data at the latest.
    for (size_t at = 10;;) {
        if (at + 4 > data.size())
            return false;
        uint16_t flags = read_u16(data.data() + at);
        uint32_t component = read_u16(data.data() + at + 2);
        at += 4 + ((flags & ARGUMENTS_ARE_WORDS) ? 4 : 2);
        if (flags & HAVE_A_SCALE)
            at += 2;
        else if (flags & HAVE_AN_X_AND_Y_SCALE)
            at += 4;
        else if (flags & HAVE_A_TWO_BY_TWO)
            at += 8;
        // The depth also stops a glyph that names itself as a component: the ninth nested call
        // fails, and with it every glyph above.
        if (at > data.size() || !glyf_glyph_readable(component, depth + 1))
            return false;
        if (!(flags & MORE_COMPONENTS))
            return true;
    }
}

// The advance of an id from code_for. Ids from code_base() on are extra ones, whose declared width
// wins unless it is negative; lower ids are glyphs themselves. An unknown id has no width.
float FontFace::width(uint32_t id)
{
    if (id >= code_base()) {
        size_t extra = id - code_base();
        if (extra >= m_extra_glyphs.size())
            return 0;
        return m_extra_widths[extra] >= 0 ? m_extra_widths[extra] : glyph_width(m_extra_glyphs[extra]);
    }
    return glyph_width(id);
}

float FontFace::glyph_width(uint32_t glyph)
{
    if (glyph >= m_widths.size())
        return 0;
    // Measured once and then kept. 1139 units of 2048 give exactly 556, and code_for compares
    // declared widths with this cut value, so a declared 556.15 counts as a different width.
    float& width = m_widths[glyph];
    // Whole thousandths cut towards zero, as the document's faces were always measured,
    // so a document in them lays out the same.
    if (width < 0)
        width = static_cast<float>(per_mille(hb_font_get_glyph_h_advance(m_font, glyph), m_units_per_em));
    return width;
}

// Each id handed out with the text it stands for: first the glyphs under their own ids, then the
// extra ids in the order they were given. In a CFF face m_home never leaves NO_TEXT, so all its
// ids come from the second loop.
std::vector<std::pair<uint32_t, std::string>> FontFace::used_codes() const
{
    std::vector<std::pair<uint32_t, std::string>> codes;
    for (uint32_t glyph = 0; glyph < m_home.size(); ++glyph) {
        char32_t home = m_home[glyph];
        if (home == TEXT_ELSEWHERE)
            codes.emplace_back(glyph, m_texts.find(glyph)->second);
        else if (home != NO_TEXT)
            codes.emplace_back(glyph, unicode::encode_utf8(std::u32string_view(&home, 1)));
    }
    for (size_t extra = 0; extra < m_extra_glyphs.size(); ++extra) {
        auto code = static_cast<uint32_t>(code_base() + extra);
        codes.emplace_back(code, m_texts.find(code)->second);
    }
    return codes;
}

// Left, bottom, right and top, read as signed numbers from offsets 36 to 42 of the table. A table
// too short to hold them gives the em square.
std::array<int, 4> FontFace::bounding_box() const
{
    TableBlob head(m_face, "head");
    auto bytes = head.bytes();
    if (bytes.size() < 54)
        return { 0, 0, 1000, 1000 };
    auto at = [&](size_t offset) {
        return per_mille(static_cast<int16_t>(read_u16(bytes.data() + offset)), m_units_per_em);
    };
    return { at(36), at(38), at(40), at(42) };
}

float FontFace::italic_angle() const { return hb_style_get_value(m_font, HB_STYLE_TAG_SLANT_ANGLE); }

int FontFace::cap_height() const
{
    hb_position_t height = 0;
    // Unlike the calls with a fallback in load, this one reports a metric the font does not state,
    // and the ascender stands in for it.
    if (!hb_ot_metrics_get_position(m_font, HB_OT_METRICS_TAG_CAP_HEIGHT, &height))
        return m_ascent;
    return per_mille(height, m_units_per_em);
}

// The font program with every glyph an id was given for. It reads the record as it stands, so a
// glyph first used after this call is not in the result.
ErrorOr<std::string> FontFace::subset_program() const
{
    std::vector<uint32_t> glyphs;
    for (uint32_t glyph = 0; glyph < m_home.size(); ++glyph) {
        if (m_home[glyph] != NO_TEXT)
            glyphs.push_back(glyph);
    }
    // A glyph may appear both here and above, or several times here under different texts;
    // subset_of gathers them in a set, so that does not matter.
    glyphs.insert(glyphs.end(), m_extra_glyphs.begin(), m_extra_glyphs.end());
    return subset_of(glyphs);
}

std::vector<FontFace::Layer> FontFace::layers(uint32_t glyph) const
{
    std::vector<Layer> layers;
    if (!m_layered)
        return layers;
    // A glyph of emoji has a few layers; a face that claims thousands is not read past these.
    constexpr unsigned MAX_LAYERS = 256;
    std::array<hb_ot_color_layer_t, MAX_LAYERS> found {};
    // In, the room in `found`; out, the number of layers written, so the loop stays within the
    // array.
    unsigned count = MAX_LAYERS;
    hb_ot_color_glyph_get_layers(m_face, glyph, 0, &count, found.data());
    // Asked without a buffer, HarfBuzz returns the number of colours in the palette, here the
    // first one. An index beyond it leaves the layer without a colour, just like the text's own.
    unsigned colours = hb_ot_color_palette_get_colors(m_face, 0, 0, nullptr, nullptr);
    for (unsigned i = 0; i < count; ++i) {
        Layer layer { found[i].glyph, std::nullopt };
        // 0xFFFF is the text's own colour.
        if (found[i].color_index != 0xFFFF && found[i].color_index < colours) {
            hb_color_t colour = 0;
            unsigned one = 1;
            hb_ot_color_palette_get_colors(m_face, 0, found[i].color_index, &one, &colour);
            layer.colour = std::array<uint8_t, 3> { hb_color_get_red(colour), hb_color_get_green(colour),
                hb_color_get_blue(colour) };
        }
        // A layer that names a glyph outside the face is left out, so callers can index by the
        // glyphs returned.
        if (layer.glyph < m_home.size())
            layers.push_back(layer);
    }
    return layers;
}

ErrorOr<ColourBitmap> FontFace::colour_bitmap(uint32_t glyph) const
{
    hb_blob_t* png = hb_ot_color_glyph_reference_png(m_font, glyph);
    unsigned length = 0;
    char const* data = hb_blob_get_data(png, &length);
    // The view points into the blob, so decoding has to come before the blob is released.
    auto bitmap = length > 0 ? decode_colour_bitmap(std::string_view(data, length))
                             : make_error(fmt::format("its glyph {} has no bitmap", glyph), ErrorKind::InvalidInput);
    hb_blob_destroy(png);
    return bitmap;
}

// Left edge, top edge, width and height in thousandths of the em, with fractions kept, unlike
// per_mille. The height is negative, as HarfBuzz measures it down from the top.
std::array<float, 4> FontFace::glyph_box(uint32_t glyph) const
{
    hb_glyph_extents_t extents {};
    if (!hb_font_get_glyph_extents(m_font, glyph, &extents))
        return { 0, 0, 0, 0 };
    float scale = 1000.0f / static_cast<float>(m_units_per_em);
    return { static_cast<float>(extents.x_bearing) * scale, static_cast<float>(extents.y_bearing) * scale,
        static_cast<float>(extents.width) * scale, static_cast<float>(extents.height) * scale };
}

ErrorOr<void> FontFace::check_subset() const
{
    // A face of bitmaps is drawn as images, never embedded.
    if (m_bitmap)
        return {};
    // Whether a face subsets is a matter of its tables (a `post` table that claims more
    // glyphs than the face has fails them all), so the answer for one file holds for the
    // process; the missing glyph and the glyph of the space are enough to find it out.
    static std::mutex mutex;
    static std::unordered_map<std::string, std::optional<std::string>> known;
    // The size and modification time are part of the key, so a file replaced while the process
    // runs is examined again instead of getting its predecessor's answer.
    std::string key = fmt::format("{}#{}", m_path.string(), m_index);
    struct stat status { };
    if (stat(m_path.c_str(), &status) == 0)
        key += fmt::format("#{}#{}.{}", status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    {
        std::lock_guard lock(mutex);
        if (auto found = known.find(key); found != known.end()) {
            if (found->second)
                return make_error(*found->second);
            return {};
        }
    }
    // Runs outside the lock, so that one slow font does not hold up exports asking about others.
    // Two threads may then examine the same file; emplace keeps the first answer.
    auto subset = minimal_program();
    std::lock_guard lock(mutex);
    if (!subset) {
        // The message is copied before the error is moved out in the next line; the order matters.
        known.emplace(std::move(key), subset.error().message);
        return make_error(std::move(subset.error()));
    }
    known.emplace(std::move(key), std::nullopt);
    return {};
}

ErrorOr<std::string> FontFace::minimal_program() const
{
    // The missing glyph is not listed because subset_of always adds it, so a face without a space
    // is still tried with one glyph.
    std::vector<uint32_t> glyphs;
    if (auto space = nominal_glyph(U' '))
        glyphs.push_back(*space);
    return subset_of(glyphs);
}

// Builds the program to embed from `used` and glyph 0. The loaded face is only read, so it can be
// subset again with other glyphs.
ErrorOr<std::string> FontFace::subset_of(std::span<uint32_t const> used) const
{
    auto const* library = TRY(subsetter());
    hb_subset_input_t* input = library->input_create();
    if (!input)
        return make_error("out of memory");
    // The set belongs to `input` and goes with it; it is not destroyed here.
    hb_set_t* glyphs = library->glyph_set(input);
    for (uint32_t glyph : used)
        hb_set_add(glyphs, glyph);
    // Glyph 0 is what a font draws for a character it lacks, and a font program has to have it.
    hb_set_add(glyphs, 0);
    // The file shows glyphs by their ids: they stay as they are, and the tables that
    // only shaping reads go. A CFF font keyed by CID finds its glyphs by the CIDs its
    // subset keeps, so it needs no room for the glyphs left out.
    bool keep_ids = !m_cff || !cid_keyed(TableBlob(m_face, "CFF ").bytes());
    library->set_flags(input,
        (keep_ids ? HB_SUBSET_FLAGS_RETAIN_GIDS : 0) | HB_SUBSET_FLAGS_NO_HINTING | HB_SUBSET_FLAGS_NOTDEF_OUTLINE);
    // These tables are dropped in addition to those HarfBuzz drops by default. The colour tables
    // among them are read from the loaded face, by layers() and colour_bitmap().
    hb_set_t* dropped = library->set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (char const* tag : { "GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "kern", "morx", "mort", "COLR", "CPAL",
             "SVG ", "CBDT", "CBLC", "sbix", "VORG", "vhea", "vmtx" })
        hb_set_add(dropped, HB_TAG(tag[0], tag[1], tag[2], tag[3]));
    hb_face_t* subset = library->subset(m_face, input);
    library->input_destroy(input);
    if (!subset)
        return make_error(fmt::format("could not subset {}", m_postscript_name));
    std::string program;
    // For a CFF face the bare table is the program; for a TrueType face it is the whole font file.
    // Either way the bytes are copied, since they belong to `subset`, which is destroyed below.
    if (m_cff) {
        TableBlob table(subset, "CFF ");
        program = table.bytes();
    } else {
        hb_blob_t* blob = hb_face_reference_blob(subset);
        unsigned length = 0;
        char const* data = hb_blob_get_data(blob, &length);
        program.assign(data, length);
        hb_blob_destroy(blob);
    }
    hb_face_destroy(subset);
    if (program.empty())
        return make_error(fmt::format("could not subset {}", m_postscript_name));
    return program;
}

// Which of the style's fallback faces this export has loaded, and as which face.
struct FontSet::Candidates {
    // Has the same indexes as m_fallbacks->faces(style); a value is a number in FontSet's m_faces.
    // Empty means not loaded so far, or found broken.
    std::vector<std::optional<size_t>> loaded;
};

FontSet::~FontSet() = default;

// All four primary faces must load, or there is no set. Each is pushed in the order of the styles,
// which is why m_faces[style] is the primary face of that style.
ErrorOr<std::unique_ptr<FontSet>> FontSet::load(
    std::array<std::filesystem::path, 4> const& primaries, std::shared_ptr<FallbackFaces const> fallbacks)
{
    std::unique_ptr<FontSet> set(new FontSet);
    set->m_fallbacks = std::move(fallbacks);
    for (size_t style = 0; style < primaries.size(); ++style) {
        auto const& path = primaries[style];
        // With an error code the check does not throw; a path that is missing or cannot be
        // examined simply counts as no file.
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            return make_error(
                fmt::format("Failed to load {} font: {} is not a readable file", STYLE_NAMES[style], path.string()));
        auto face = FontFace::load(path, 0);
        if (!face)
            return make_error(
                std::move(face.error()).with_context(fmt::format("Failed to load {} font: ", STYLE_NAMES[style])));
        // These three vectors share the face's number as index and must grow together, here and in
        // candidate_face.
        set->m_faces.push_back(std::move(*face));
        set->m_faces_used.push_back(false);
        set->m_dropped.push_back(false);
    }
    return set;
}

// The list is made on a style's first need of a fallback, with nothing loaded. Without fallbacks
// given to load, this call may run the whole discovery on the calling thread. m_fallbacks must not
// change afterwards, as the indexes refer to it.
FontSet::Candidates& FontSet::candidates(Style style)
{
    if (m_candidates[style])
        return *m_candidates[style];
    if (!m_fallbacks)
        m_fallbacks = FallbackDiscovery::of_this_system().faces_now();
    auto candidates = std::make_unique<Candidates>();
    candidates->loaded.resize(m_fallbacks->faces(style).size());
    m_candidates[style] = std::move(candidates);
    return *m_candidates[style];
}

// Loads the style's fallback at `index` on first need and gives its number, or nothing when it is
// broken or dropped.
std::optional<size_t> FontSet::candidate_face(Style style, size_t index)
{
    auto& loaded = candidates(style).loaded[index];
    auto const& candidate = m_fallbacks->faces(style)[index];
    if (!loaded) {
        // File and index identify a face across styles, so a broken one is tried and warned about
        // once for the set, whatever styles list it.
        std::string key = fmt::format("{}#{}", candidate.file, candidate.index);
        if (m_broken.contains(key))
            return std::nullopt;
        // The same file may already serve another style.
        for (size_t number = 4; number < m_faces.size(); ++number) {
            if (m_faces[number]->path() == candidate.file && m_faces[number]->index() == candidate.index)
                loaded = number;
        }
        if (!loaded) {
            auto face = FontFace::load(candidate.file, candidate.index);
            if (!face) {
                log::warn("pdf_export", "The font {} is skipped: {}", key, face.error().message);
                m_broken.insert(key);
                return std::nullopt;
            }
            // A face the file cannot embed would be named there without its program,
            // and readers would draw its text with faces of their own: it is found out
            // before it draws anything, so the next face draws that text.
            if (auto subsets = (*face)->check_subset(); !subsets) {
                log::warn("pdf_export",
                    "The font {} ({}) is skipped: {}; its text is drawn with the next font that has it",
                    (*face)->postscript_name(), key, subsets.error().message);
                m_broken.insert(key);
                return std::nullopt;
            }
            m_faces.push_back(std::move(*face));
            m_faces_used.push_back(false);
            m_dropped.push_back(false);
            loaded = m_faces.size() - 1;
        }
    }
    if (m_dropped[*loaded])
        return std::nullopt;
    return loaded;
}

// The face that draws one character: the style's own if it can, otherwise the first usable
// fallback, best first. Faces of colour bitmaps are passed over.
std::optional<size_t> FontSet::face_for(Style style, char32_t code_point)
{
    if (!m_dropped[style] && m_faces[style]->nominal_glyph(code_point))
        return primary(style);
    // Remembers the outcome for each character, including that no face has it, so a missing
    // character costs one search. The primary face is tried before this, so only fallbacks are
    // stored here.
    auto& chosen = m_chosen[style];
    if (auto known = chosen.find(code_point); known != chosen.end())
        return known->second;
    std::optional<size_t> found;
    auto count = candidates(style).loaded.size();
    for (size_t index = 0; index < count; ++index) {
        // Asking the list comes before loading: a font file is opened only when it is said to have
        // the character.
        if (m_fallbacks->faces(style)[index].colour || !m_fallbacks->has_character(style, index, code_point))
            continue;
        auto number = candidate_face(style, index);
        // fontconfig's list of characters may promise more than the face's own map.
        if (!number || colour(*number) || !m_faces[*number]->nominal_glyph(code_point))
            continue;
        found = number;
        break;
    }
    chosen.emplace(code_point, found);
    return found;
}

// Whether one face has every character of a sequence. An empty sequence is covered by any face not
// dropped.
bool FontSet::covers(size_t number, std::span<char32_t const> code_points) const
{
    if (m_dropped[number])
        return false;
    return std::ranges::all_of(code_points, [&](char32_t c) { return m_faces[number]->nominal_glyph(c).has_value(); });
}

// One face for a whole sequence, such as a letter with its combining marks, which cannot be shaped
// across two faces. The primary face comes first, then `preferred`, then the fallbacks in order.
// Nothing is returned when each lacks some character, even if together they have them all; unlike
// face_for, the result is not remembered.
std::optional<size_t> FontSet::face_covering(
    Style style, std::span<char32_t const> code_points, std::optional<size_t> preferred)
{
    if (covers(primary(style), code_points))
        return primary(style);
    if (preferred && covers(*preferred, code_points))
        return preferred;
    auto count = candidates(style).loaded.size();
    for (size_t index = 0; index < count; ++index) {
        if (m_fallbacks->faces(style)[index].colour || !std::ranges::all_of(code_points, [&](char32_t c) {
                return m_fallbacks->has_character(style, index, c);
            }))
            continue;
        auto number = candidate_face(style, index);
        if (number && !colour(*number) && covers(*number, code_points))
            return number;
    }
    return std::nullopt;
}

// The counterpart of face_covering for emoji: only the style's colour fallbacks are considered,
// neither its primary face nor a preferred one.
std::optional<size_t> FontSet::colour_face_covering(Style style, std::span<char32_t const> code_points)
{
    auto count = candidates(style).loaded.size();
    for (size_t index = 0; index < count; ++index) {
        if (!m_fallbacks->faces(style)[index].colour || !std::ranges::all_of(code_points, [&](char32_t c) {
                return m_fallbacks->has_character(style, index, c);
            }))
            continue;
        auto number = candidate_face(style, index);
        if (number && colour(*number) && covers(*number, code_points))
            return number;
    }
    return std::nullopt;
}

// Takes a face out of use without removing it, so the numbers of the others stay valid. Choices
// that led to it are forgotten, and face_for searches again and reaches the next face that has the
// character; a remembered "no face" is not equal to any number and stays.
void FontSet::drop(size_t number)
{
    m_dropped[number] = true;
    for (auto& chosen : m_chosen)
        std::erase_if(chosen, [&](auto const& entry) { return entry.second == number; });
}

} // namespace zephrin::pdf_export
