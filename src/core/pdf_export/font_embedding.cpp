#include "core/pdf_export/font_embedding.h"

#include "base/log.h"
#include "base/text/unicode.h"
#include "core/pdf_export/pdf_fonts.h"

#include <algorithm>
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
        // A glyph that adds nothing to its cluster's text (a mark after its base, the
        // second glyph of a split vowel) maps to nothing: it is left out.
        std::vector<std::pair<uint32_t, std::string> const*> mapped;
        for (auto const& glyph : glyphs) {
            if (!glyph.second.empty())
                mapped.push_back(&glyph);
        }
        for (size_t start = 0; start < mapped.size(); start += 100) {
            size_t end = std::min(mapped.size(), start + 100);
            map += fmt::format("{} beginbfchar\n", end - start);
            for (size_t i = start; i < end; ++i) {
                map += '<';
                pdf::write_hex4(map, mapped[i]->first);
                map += "> <";
                for (char32_t c : unicode::decode_utf8_code_points(mapped[i]->second)) {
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

    // The encoding of a face whose ids below `glyphs` are its CIDs and whose ids from
    // there on draw `extra` in turn.
    std::string extra_codes_map(std::string const& name, uint32_t glyphs, std::vector<uint32_t> const& extra)
    {
        std::string map = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                          "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> def\n/CMapName ";
        pdf::write_name(map, name);
        map += " def\n/CMapType 1 def\n1 begincodespacerange\n<0000> <ffff>\nendcodespacerange\n";
        // Ranges that keep to one first byte, a hundred a block.
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        for (uint32_t start = 0; start < glyphs; start += 256)
            ranges.emplace_back(start, std::min(glyphs, start + 256) - 1);
        for (size_t block = 0; block < ranges.size(); block += 100) {
            size_t end = std::min(ranges.size(), block + 100);
            map += fmt::format("{} begincidrange\n", end - block);
            for (size_t i = block; i < end; ++i) {
                map += '<';
                pdf::write_hex4(map, ranges[i].first);
                map += "> <";
                pdf::write_hex4(map, ranges[i].second);
                map += fmt::format("> {}\n", ranges[i].first);
            }
            map += "endcidrange\n";
        }
        for (size_t block = 0; block < extra.size(); block += 100) {
            size_t end = std::min(extra.size(), block + 100);
            map += fmt::format("{} begincidchar\n", end - block);
            for (size_t i = block; i < end; ++i) {
                map += '<';
                pdf::write_hex4(map, static_cast<uint32_t>(glyphs + i));
                map += fmt::format("> {}\n", extra[i]);
            }
            map += "endcidchar\n";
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
    auto glyphs = face.used_codes();
    pdf::Name name { subset_tag(number) + "+" + face.postscript_name() };
    auto box = face.bounding_box();
    float angle = face.italic_angle();
    pdf::Dictionary descriptor_entries {
        { "Type", pdf::name("FontDescriptor") },
        { "FontName", name },
        { "Flags", angle != 0 ? 4 + 64 : 4 },
        { "FontBBox", pdf::Array { { box[0], box[1], box[2], box[3] } } },
        { "ItalicAngle", angle },
        { "Ascent", face.ascent() },
        { "Descent", face.descent() },
        { "CapHeight", face.cap_height() },
        { "StemV", 80 },
    };
    // Pages already drawn with the face cannot be drawn again. A face was tried as a
    // subset before it drew anything; one whose glyphs still fail to subset is embedded
    // with the least program it has (its missing glyph and space, as it was tried), so
    // the file never names a face without its program: its glyphs are then drawn as the
    // missing glyph, its text still comes out as written.
    auto program = face.subset_program();
    if (!program) {
        log::warn("pdf_export",
            "The font {} ({}) cannot be embedded whole: {}; its glyphs are drawn as its missing glyph",
            face.postscript_name(), face.path().string(), program.error().message);
        program = face.minimal_program();
    }
    if (!program) {
        log::warn("pdf_export",
            "The font {} ({}) cannot be embedded: {}; readers draw its text with a font of their own",
            face.postscript_name(), face.path().string(), program.error().message);
    } else {
        auto file = output.reserve();
        pdf::Dictionary file_entries;
        if (face.cff())
            file_entries.set("Subtype", pdf::name("CIDFontType0C"));
        else
            file_entries.set("Length1", program->size());
        TRY(output.stream(file, std::move(file_entries), *program));
        descriptor_entries.set(face.cff() ? "FontFile3" : "FontFile2", file);
    }
    auto descriptor = output.reserve();
    output.object(descriptor, std::move(descriptor_entries));

    // Widths of the ids drawn, in runs of consecutive ids. A CFF face's ids are codes
    // of its encoding, not CIDs: its widths are those of the glyphs drawn.
    std::vector<uint32_t> ids;
    if (face.cff()) {
        ids = face.extra_ids();
        std::ranges::sort(ids);
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    } else {
        for (auto const& [code, text] : glyphs)
            ids.push_back(code);
    }
    pdf::Array widths;
    for (size_t i = 0; i < ids.size();) {
        size_t j = i + 1;
        while (j < ids.size() && ids[j] == ids[j - 1] + 1)
            ++j;
        pdf::Array run;
        for (size_t k = i; k < j; ++k)
            run.items.emplace_back(static_cast<double>(face.cff() ? face.glyph_width(ids[k]) : face.width(ids[k])));
        widths.items.emplace_back(ids[i]);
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
    // A CFF face finds its glyphs by CID, which its ids are not: an encoding of its
    // own maps them to the glyphs they draw.
    pdf::Value encoding = pdf::name("Identity-H");
    if (face.cff() && !face.extra_ids().empty()) {
        auto cmap_name = subset_tag(number) + "-Codes-H";
        auto encoding_object = output.reserve();
        TRY(output.stream(encoding_object,
            pdf::Dictionary { { "Type", pdf::name("CMap") }, { "CMapName", pdf::Name { cmap_name } },
                { "CIDSystemInfo", identity_system_info() }, { "WMode", 0 } },
            extra_codes_map(cmap_name, face.code_base(), face.extra_ids())));
        encoding = encoding_object;
    }
    output.object(type0,
        pdf::Dictionary {
            { "Type", pdf::name("Font") },
            { "Subtype", pdf::name("Type0") },
            { "BaseFont", name },
            { "Encoding", std::move(encoding) },
            { "DescendantFonts", pdf::Array { { cid_font_object } } },
            { "ToUnicode", to_unicode },
        });
    return {};
}

} // namespace zephrin::pdf_export
