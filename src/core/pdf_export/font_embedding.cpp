#include "core/pdf_export/font_embedding.h"

#include "base/unicode.h"
#include "core/pdf_export/pdf_fonts.h"

#include <fmt/format.h>

namespace zephrin::pdf_export {

namespace {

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
                pdf::write_hex4(map, glyphs[i].first);
                map += "> <";
                auto points = unicode::decode_utf8_code_points(glyphs[i].second);
                if (points.empty())
                    points.push_back(0xFFFD);
                for (char32_t c : points) {
                    if (c > 0xFFFF) {
                        pdf::write_hex4(map, 0xD7C0 + (c >> 10));
                        pdf::write_hex4(map, 0xDC00 | (c & 0x3FF));
                    } else {
                        pdf::write_hex4(map, c);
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

    pdf::Dictionary identity_system_info()
    {
        return { { "Registry", pdf::String { "Adobe" } }, { "Ordering", pdf::String { "Identity" } },
            { "Supplement", 0 } };
    }

} // namespace

ErrorOr<void> write_font(pdf::ObjectWriter& output, FontFace& face, size_t number, pdf::Reference type0)
{
    auto program = face.subset_program();
    if (!program)
        return make_error(
            std::move(program.error()).with_context(fmt::format("Failed to embed {}: ", face.postscript_name())));
    auto glyphs = face.used_glyphs();
    pdf::Name name { subset_tag(number) + "+" + face.postscript_name() };

    auto file = output.reserve();
    pdf::Dictionary file_entries;
    if (face.cff())
        file_entries.set("Subtype", pdf::name("CIDFontType0C"));
    else
        file_entries.set("Length1", program->size());
    TRY(output.stream(file, std::move(file_entries), *program));

    auto box = face.bounding_box();
    float angle = face.italic_angle();
    auto descriptor = output.reserve();
    output.object(descriptor,
        pdf::Dictionary {
            { "Type", pdf::name("FontDescriptor") },
            { "FontName", name },
            { "Flags", angle != 0 ? 4 + 64 : 4 },
            { "FontBBox", pdf::Array { { box[0], box[1], box[2], box[3] } } },
            { "ItalicAngle", angle },
            { "Ascent", face.ascent() },
            { "Descent", face.descent() },
            { "CapHeight", face.cap_height() },
            { "StemV", 80 },
            { face.cff() ? "FontFile3" : "FontFile2", file },
        });

    // Widths of the glyphs drawn, in runs of consecutive ids.
    pdf::Array widths;
    for (size_t i = 0; i < glyphs.size();) {
        size_t j = i + 1;
        while (j < glyphs.size() && glyphs[j].first == glyphs[j - 1].first + 1)
            ++j;
        pdf::Array run;
        for (size_t k = i; k < j; ++k)
            run.items.emplace_back(static_cast<double>(face.width(glyphs[k].first)));
        widths.items.emplace_back(glyphs[i].first);
        widths.items.emplace_back(std::move(run));
        i = j;
    }
    pdf::Dictionary cid_font {
        { "Type", pdf::name("Font") },
        { "Subtype", pdf::name(face.cff() ? "CIDFontType0" : "CIDFontType2") },
        { "BaseFont", name },
        { "CIDSystemInfo", identity_system_info() },
        { "FontDescriptor", descriptor },
        { "DW", 1000 },
        { "W", std::move(widths) },
    };
    if (!face.cff()) {
        // Ids past the face's glyphs draw the glyphs they were given for.
        if (face.extra_ids().empty()) {
            cid_font.set("CIDToGIDMap", pdf::name("Identity"));
        } else {
            std::string map(2 * (glyphs.back().first + 1), '\0');
            for (uint32_t id = 0; id <= glyphs.back().first; ++id) {
                uint32_t glyph = id < face.glyph_count() ? id : face.extra_ids()[id - face.glyph_count()];
                map[2 * id] = static_cast<char>(glyph >> 8);
                map[2 * id + 1] = static_cast<char>(glyph & 0xFF);
            }
            auto map_object = output.reserve();
            TRY(output.stream(map_object, {}, map));
            cid_font.set("CIDToGIDMap", map_object);
        }
    }
    auto cid_font_object = output.reserve();
    output.object(cid_font_object, std::move(cid_font));

    auto to_unicode = output.reserve();
    TRY(output.stream(to_unicode, {}, to_unicode_map(glyphs)));
    output.object(type0,
        pdf::Dictionary {
            { "Type", pdf::name("Font") },
            { "Subtype", pdf::name("Type0") },
            { "BaseFont", name },
            { "Encoding", pdf::name("Identity-H") },
            { "DescendantFonts", pdf::Array { { cid_font_object } } },
            { "ToUnicode", to_unicode },
        });
    return {};
}

} // namespace zephrin::pdf_export
