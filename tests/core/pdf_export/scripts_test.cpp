#include "core/pdf_export/pdf_export.h"
#include "core/pdf_export/pdf_font_discovery.h"

#include "base/log.h"
#include "base/process/process.h"
#include "base/text/base64.h"
#include "base/text/unicode.h"
#include "core/pdf_export/pdf_file_checks.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fmt/ranges.h>
#include <fstream>
#include <gtest/gtest.h>
#include <hb-ot.h>
#include <hb.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

using namespace zephrin;
using namespace zephrin::pdf_export;

namespace {

FontFiles inter_fonts() { return FontFiles::inter_in(std::filesystem::path(ZEPHRIN_BINARY_DIR) / "fonts"); }

constexpr float PAGE_WIDTH = 595.276f;
constexpr float MARGIN = 20 * 72.0f / 25.4f;

// The faces the machine should offer for the scripts below (scripts/setup installs them).
bool script_fonts_installed()
{
    for (char const* file : { "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
             "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf",
             "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf" }) {
        if (!std::filesystem::exists(file))
            return false;
    }
    return std::filesystem::exists("/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf")
        || std::filesystem::exists("/usr/share/fonts/truetype/ancient-scripts/Symbola.ttf");
}

// The tools the files are read back with: poppler's and qpdf.
bool tools_installed()
{
    return std::filesystem::exists("/usr/bin/qpdf") && std::filesystem::exists("/usr/bin/pdftotext")
        && std::filesystem::exists("/usr/bin/fc-list");
}

#define SKIP_WITHOUT_TOOLS()                                                                                           \
    if (!tools_installed())                                                                                            \
    GTEST_SKIP() << "qpdf, poppler-utils or fontconfig is missing (scripts/setup installs them)"

#define SKIP_WITHOUT_SCRIPT_FONTS()                                                                                    \
    SKIP_WITHOUT_TOOLS();                                                                                              \
    if (!script_fonts_installed())                                                                                     \
    GTEST_SKIP() << "fonts-noto-cjk, fonts-noto-core or fonts-symbola is missing (scripts/setup installs them)"

std::string run(std::string const& program, std::vector<std::string> arguments, bool* ok = nullptr)
{
    process::RunOptions options;
    options.spawn.program = program;
    options.spawn.arguments = std::move(arguments);
    options.timeout = std::chrono::seconds(60);
    auto output = test_support::run_child(std::move(options));
    if (ok)
        *ok = output && output->status.success();
    EXPECT_TRUE(output) << program;
    return output ? output->stdout_text : std::string();
}

std::string paragraph_document(std::vector<std::string> const& texts, Json marks = nullptr)
{
    Json document = { { "type", "doc" }, { "content", Json::array() } };
    for (auto const& text : texts) {
        Json paragraph = { { "type", "paragraph" }, { "text", text } };
        if (!marks.is_null())
            paragraph["marks"] = marks;
        document["content"].push_back(paragraph);
    }
    return document.dump();
}

// What one line of a page draws: its font resources and glyph ids in drawing order;
// apart, the glyphs drawn invisibly (the text of colour pictures) and the pictures.
struct DrawnLine {
    std::vector<std::pair<std::string, uint32_t>> glyphs;
    std::vector<std::pair<std::string, uint32_t>> invisible;
    size_t pictures { 0 };
    bool placed { false };
    float x { 0 };
    // Per glyph, the height where it is drawn and its text size.
    std::vector<std::pair<float, float>> heights;
};

struct EmbeddedFace {
    std::string base_font;
    bool cff { false };
    std::string program;
    // Glyph ids to the UTF-16 code units (as hex) the file maps them back to.
    std::map<uint32_t, std::string> texts;
    // The ids the file gives a width (/W), and the glyph each id draws (CIDToGIDMap).
    std::set<uint32_t> measured;
    std::string cid_to_gid;
    // A CFF face's codes past its glyphs, to the CIDs its own encoding gives them.
    std::map<uint32_t, uint32_t> cids;
    uint32_t cid_of(uint32_t code) const { return cids.contains(code) ? cids.at(code) : code; }
    uint32_t glyph_of(uint32_t id) const
    {
        if (cid_to_gid.size() < 2 * id + 2)
            return id;
        return static_cast<uint8_t>(cid_to_gid[2 * id]) << 8 | static_cast<uint8_t>(cid_to_gid[2 * id + 1]);
    }
};

// A written file, read back through poppler's and qpdf's tools.
struct Pdf {
    test_support::TempDir temp { "pdf-scripts" };
    std::filesystem::path path = temp.path / "out.pdf";
    Json objects;

    explicit Pdf(std::string_view document)
    {
        auto bytes = render_tiptap_pdf(Json::parse(document), inter_fonts());
        EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message);
        std::ofstream(path, std::ios::binary) << bytes.value_or("");
        test_support::expect_sound_pdf_with_embedded_fonts(path);
        objects = Json::parse(run("qpdf",
            { "--json=2", "--json-stream-data=inline", "--decode-level=generalized", path.string(), "-" }))["qpdf"][1];
    }

    std::string text() const { return run("pdftotext", { path.string(), "-" }); }
    std::string tool(std::string const& program) const { return run(program, { path.string() }); }

    Json const& object(std::string const& reference) const { return objects.at("obj:" + reference); }
    std::string stream(std::string const& reference) const
    {
        return base64_decode(object(reference)["stream"]["data"].get<std::string>()).value_or("");
    }

    std::map<std::string, EmbeddedFace> faces() const
    {
        std::map<std::string, EmbeddedFace> faces;
        for (auto const& [key, value] : objects.items()) {
            if (!key.starts_with("obj:") || !value.contains("value") || !value["value"].is_object()
                || !value["value"].contains("/Font"))
                continue;
            for (auto const& [name, reference] : value["value"]["/Font"].items()) {
                auto const& type0 = object(reference.get<std::string>())["value"];
                auto const& cid = object(type0["/DescendantFonts"][0].get<std::string>())["value"];
                auto const& descriptor = object(cid["/FontDescriptor"].get<std::string>())["value"];
                EmbeddedFace face;
                face.base_font = type0["/BaseFont"].get<std::string>().substr(1);
                face.cff = descriptor.contains("/FontFile3");
                face.program = stream(descriptor[face.cff ? "/FontFile3" : "/FontFile2"].get<std::string>());
                std::string map = stream(type0["/ToUnicode"].get<std::string>());
                std::regex entry("<([0-9a-f]{4})> <([0-9a-f]+)>");
                for (std::sregex_iterator it(map.begin(), map.end(), entry), end; it != end; ++it)
                    face.texts[std::stoul((*it)[1], nullptr, 16)] = (*it)[2];
                auto const& widths = cid["/W"];
                for (size_t i = 0; i + 1 < widths.size(); i += 2) {
                    auto first = widths[i].get<uint32_t>();
                    for (size_t k = 0; k < widths[i + 1].size(); ++k)
                        face.measured.insert(first + static_cast<uint32_t>(k));
                }
                if (type0["/Encoding"] != "/Identity-H") {
                    std::string encoding = stream(type0["/Encoding"].get<std::string>());
                    encoding = encoding.substr(encoding.find("begincidchar"));
                    std::regex code("<([0-9a-f]{4})> ([0-9]+)");
                    for (std::sregex_iterator it(encoding.begin(), encoding.end(), code), end; it != end; ++it)
                        face.cids[std::stoul((*it)[1], nullptr, 16)] = std::stoul((*it)[2]);
                }
                if (cid.contains("/CIDToGIDMap") && cid["/CIDToGIDMap"] != "/Identity")
                    face.cid_to_gid = stream(cid["/CIDToGIDMap"].get<std::string>());
                faces[name.substr(1)] = face;
            }
        }
        return faces;
    }

    // Every text line of every page, in the order drawn.
    std::vector<DrawnLine> lines() const
    {
        std::vector<DrawnLine> lines;
        for (auto const& [key, value] : objects.items()) {
            if (!value.contains("value") || !value["value"].is_object() || value["value"].value("/Type", "") != "/Page")
                continue;
            std::istringstream content(stream(value["value"]["/Contents"].get<std::string>()));
            std::string token;
            std::string font;
            float size = 0;
            float y = 0;
            bool hidden = false;
            float rise = 0;
            std::vector<std::string> operands;
            while (content >> token) {
                if (token == "BT") {
                    lines.emplace_back();
                } else if (token == "Ts") {
                    rise = std::stof(operands.at(0));
                } else if (token == "Tr") {
                    hidden = operands.at(0) == "3";
                } else if (token == "Do") {
                    ++lines.back().pictures;
                } else if (token == "Tf") {
                    font = operands.at(0).substr(1);
                    size = std::stof(operands.at(1));
                } else if (token == "Tm") {
                    if (!std::exchange(lines.back().placed, true))
                        lines.back().x = std::stof(operands.at(4));
                    y = std::stof(operands.at(5));
                } else if (token.find('<') != std::string::npos) {
                    // Glyph strings, possibly with a displacement between them.
                    std::regex hex("<([0-9a-f]+)>");
                    for (std::sregex_iterator it(token.begin(), token.end(), hex), end; it != end; ++it) {
                        std::string digits = (*it)[1];
                        for (size_t at = 0; at + 4 <= digits.size(); at += 4) {
                            auto id = static_cast<uint32_t>(std::stoul(digits.substr(at, 4), nullptr, 16));
                            if (hidden) {
                                lines.back().invisible.emplace_back(font, id);
                                continue;
                            }
                            lines.back().glyphs.emplace_back(font, id);
                            lines.back().heights.emplace_back(y + rise, size);
                        }
                    }
                }
                if (token.starts_with('/') || std::isdigit(static_cast<unsigned char>(token[0])) || token[0] == '-')
                    operands.push_back(token);
                else
                    operands.clear();
            }
        }
        return lines;
    }
};

// The text without the bidirectional controls pdftotext puts around the runs of a
// right-to-left line (it moves a run's space inside them), spaces collapsed.
std::string without_direction_marks(std::string text)
{
    for (char const* mark : { "\u202A", "\u202B", "\u202C", "\u202D", "\u202E" }) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, 3, " ");
    }
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\f')
            c = ' ';
        if (c != ' ' || (!out.empty() && out.back() != ' '))
            out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The file of the installed face with this PostScript name.
std::string installed_face_file(std::string const& postscript_name)
{
    std::istringstream listed(run("fc-list", { ":", "file", "postscriptname" }));
    std::string line;
    while (std::getline(listed, line)) {
        if (line.ends_with(":postscriptname=" + postscript_name))
            return line.substr(0, line.find(':'));
    }
    return {};
}

struct HbFace {
    hb_blob_t* blob;
    hb_face_t* face;
    hb_font_t* font;
    explicit HbFace(std::string const& program)
        : blob(hb_blob_create(
            program.data(), static_cast<unsigned>(program.size()), HB_MEMORY_MODE_DUPLICATE, nullptr, nullptr))
        , face(hb_face_create(blob, 0))
        , font(hb_font_create(face))
    {
    }
    ~HbFace()
    {
        hb_font_destroy(font);
        hb_face_destroy(face);
        hb_blob_destroy(blob);
    }
};

struct Script {
    char const* name;
    std::string text;
    bool right_to_left;
};

std::vector<Script> const& scripts()
{
    static std::vector<Script> const all {
        { "Chinese", "你好，世界", false },
        { "Japanese", "こんにちは、世界", false },
        { "Korean", "안녕하세요 세계", false },
        { "Hebrew", "שלום עולם", true },
        { "Arabic", "مرحبا بالعالم السلام عليكم", true },
        { "emoji", "😀 🎉 👍🏽 𝔸", false },
        { "Hebrew with an English word and a number", "הפגישה עם Veltrix ביום 15 במאי", true },
        // Brackets drawn mirrored, and the same brackets upright in a word of English.
        { "Hebrew with brackets", "שלום (עולם) וגם this (word) is fine תודה", true },
    };
    return all;
}

// Paragraphs whose characters are built of several glyphs, joined, reordered or
// stacked, each in the script's own face.
std::vector<Script> const& clusters()
{
    static std::vector<Script> const all {
        { "Latin with accents", "Cr\u00e8me br\u00fbl\u00e9e, na\u00efve cafe\u0301 \u00c5ngstr\u00f6m", false },
        { "Vietnamese", "Ti\u1ebfng Vi\u1ec7t c\u00f3 d\u1ea5u: Xin ch\u00e0o th\u1ebf gi\u1edbi", false },
        { "Chinese", "\u4f60\u597d\uff0c\u4e16\u754c\u3002\u4ea7\u54c1\u8def\u7ebf\u56fe \u4e00\u2f00 \u4e8c\u2f06",
            false },
        { "Japanese", "\u3053\u3093\u306b\u3061\u306f\u3001\u30ab\u30bf\u30ab\u30ca\u3068\u6f22\u5b57", false },
        { "Korean", "\uc548\ub155\ud558\uc138\uc694 \uc138\uacc4", false },
        { "Hebrew with niqqud", "\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd \u05e2\u05d5\u05b9\u05dc\u05b8\u05dd",
            true },
        { "Arabic with harakat",
            "\u0645\u064e\u0631\u0652\u062d\u064e\u0628\u064b\u0627 "
            "\u0628\u0650\u0627\u0644\u0652\u0639\u064e\u0627\u0644\u064e\u0645\u0650",
            true },
        { "Persian",
            "\u0633\u0644\u0627\u0645 \u062f\u0646\u06cc\u0627 \u06af\u0641\u062a\u06af\u0648 "
            "\u067e\u0698\u0648\u0647\u0634",
            true },
        { "Devanagari", "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e", false },
        { "Bengali", "\u0986\u09ae\u09be\u09b0 \u09b8\u09cb\u09a8\u09be\u09b0 \u09ac\u09be\u0982\u09b2\u09be", false },
        { "Tamil", "\u0bb5\u0ba3\u0b95\u0bcd\u0b95\u0bae\u0bcd \u0b89\u0bb2\u0b95\u0bae\u0bcd", false },
        { "Thai",
            "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e0a\u0e32\u0e27\u0e42\u0e25\u0e01 \u0e19\u0e49\u0e33\u0e43\u0e08",
            false },
        { "emoji sequences",
            "\U0001F469\u200D\U0001F4BB then \U0001F469 \U0001F44D\U0001F3FD \U0001F1EB\U0001F1F7\U0001F1EF\U0001F1F5 "
            "1\uFE0F\u20E3 \U0001F468\u200D\U0001F469\u200D\U0001F467",
            false },
    };
    return all;
}

// Fonts that load but cannot be subset, preferred over every installed face by a
// fontconfig rule of the test's own, in faces found for the fixture alone (the
// process's own discovery is made once and left as it is).
struct HostileFonts {
    test_support::TempDir temp { "pdf-hostile" };
    bool made { false };
    FontFiles fonts { inter_fonts() };

    explicit HostileFonts(std::string const& kind)
    {
        std::filesystem::create_directories(temp.path / "fonts");
        std::vector<std::string> arguments { ZEPHRIN_SOURCE_DIR "/tests/core/pdf_export/make_hostile_font.py", kind };
        if (kind == "glyf")
            arguments.push_back("/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf");
        arguments.push_back((temp.path / "fonts" / (kind == "cff" ? "hostile.otf" : "hostile.ttf")).string());
        run("/usr/bin/python3", arguments, &made);
        std::ofstream(temp.path / "hostile.conf")
            << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
            << "<match target=\"pattern\"><edit name=\"family\" mode=\"prepend_first\" binding=\"strong\">"
            << "<string>Zephrin Hostile</string></edit></match>\n</fontconfig>\n";
        auto places = FontPlaces::of_this_system();
        places.folders.push_back(temp.path / "fonts");
        places.configuration.push_back(temp.path / "hostile.conf");
        // The fixture's folder is cached in the fixture, not in the system's caches.
        places.caches.insert(places.caches.begin(), temp.path / "cache");
        fonts.fallbacks = FallbackFaces::discover(places);
    }
};

bool font_tools_installed()
{
    bool ok = false;
    process::RunOptions options;
    options.spawn.program = "/usr/bin/python3";
    options.spawn.arguments = { "-c", "import fontTools.fontBuilder" };
    options.timeout = std::chrono::seconds(30);
    auto output = test_support::run_child(std::move(options));
    ok = output && output->status.success();
    return ok;
}

// The warnings logged while it lives, or until they are taken.
class LoggedWarnings {
public:
    LoggedWarnings()
    {
        log::set_forwarder([this](log::Level level, std::string_view, std::string_view message) {
            std::lock_guard lock(m_mutex);
            if (level == log::Level::Warn)
                m_warnings.emplace_back(message);
        });
    }
    ~LoggedWarnings() { log::set_forwarder(nullptr); }
    LoggedWarnings(LoggedWarnings const&) = delete;
    LoggedWarnings& operator=(LoggedWarnings const&) = delete;

    std::vector<std::string> taken()
    {
        log::set_forwarder(nullptr);
        std::lock_guard lock(m_mutex);
        return std::move(m_warnings);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_warnings;
};

// The document of one paragraph a case, which qpdf finds sound.
template<typename Cases> std::unique_ptr<Pdf> sound_paragraphs(Cases const& cases)
{
    std::vector<std::string> texts;
    for (auto const& written : cases)
        texts.push_back(written.text);
    auto pdf = std::make_unique<Pdf>(paragraph_document(texts));
    bool clean = false;
    run("qpdf", { "--check", pdf->path.string() }, &clean);
    EXPECT_TRUE(clean);
    return pdf;
}

} // namespace

TEST(PdfExportScripts, every_script_is_drawn_with_glyphs_of_an_embedded_subset_face)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    auto written = sound_paragraphs(scripts());
    auto const& pdf = *written;
    // Only the glyphs drawn are embedded: the faces of these scripts are megabytes each.
    EXPECT_LT(std::filesystem::file_size(pdf.path), 100u * 1024);

    auto faces = pdf.faces();
    auto lines = pdf.lines();
    ASSERT_EQ(lines.size(), scripts().size());
    auto listed = pdf.tool("pdffonts");
    for (size_t i = 0; i < lines.size(); ++i) {
        auto const& script = scripts()[i];
        std::set<std::string> drawn_with;
        for (auto const& [font, glyph] : lines[i].glyphs) {
            auto& face = faces.at(font);
            EXPECT_NE(face.glyph_of(face.cid_of(glyph)), 0u)
                << script.name << " draws a missing glyph with " << face.base_font;
            drawn_with.insert(font);
            // The embedded program has an outline for the glyph (TrueType programs; a
            // CFF program alone is no font HarfBuzz opens).
            EXPECT_TRUE(face.measured.contains(face.cid_of(glyph)))
                << script.name << ": glyph " << glyph << " has no width";
            if (!face.cff && !face.base_font.contains("Inter") && face.texts[glyph] != "0020") {
                HbFace embedded(face.program);
                hb_glyph_extents_t extents {};
                EXPECT_TRUE(
                    hb_font_get_glyph_extents(embedded.font, face.glyph_of(glyph), &extents) && extents.width != 0)
                    << script.name << ": glyph " << glyph << " of " << face.base_font << " has no outline";
            }
        }
        bool fallback = false;
        for (auto const& font : drawn_with) {
            auto const& face = faces.at(font);
            if (face.base_font.contains("Inter"))
                continue;
            fallback = true;
            // A subset: tagged, and far smaller than any face of these scripts.
            EXPECT_TRUE(std::regex_match(face.base_font, std::regex("[A-Z]{6}\\+.+"))) << face.base_font;
            EXPECT_LT(face.program.size(), 400u * 1024) << face.base_font;
            std::regex row(std::regex_replace(face.base_font, std::regex("[+]"), "\\+")
                + (face.cff ? " +CID Type 0C +\\S+ +yes yes yes" : " +CID TrueType +Identity-H +yes yes yes"));
            EXPECT_TRUE(std::regex_search(listed, row)) << face.base_font << " in\n" << listed;
        }
        EXPECT_TRUE(fallback) << script.name << " is drawn with the document's own faces alone";
        // Right-to-left paragraphs end at the right margin, the others start at the left.
        if (!script.right_to_left) {
            EXPECT_NEAR(lines[i].x, MARGIN, 0.01) << script.name;
        }
    }
}

TEST(PdfExportScripts, every_glyph_of_every_cluster_is_embedded_measured_and_inside_the_margins)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    auto written = sound_paragraphs(clusters());
    auto const& pdf = *written;
    auto faces = pdf.faces();
    auto lines = pdf.lines();
    ASSERT_EQ(lines.size(), clusters().size());
    for (size_t i = 0; i < lines.size(); ++i) {
        auto const& script = clusters()[i];
        std::set<std::string> drawn_with;
        for (auto const& [font, id] : lines[i].glyphs) {
            auto& face = faces.at(font);
            drawn_with.insert(face.base_font.substr(face.base_font.find('+') + 1));
            EXPECT_TRUE(face.measured.contains(face.cid_of(id))) << script.name << ": id " << id << " has no width";
            if (face.cff || face.texts[id] == "0020")
                continue;
            HbFace embedded(face.program);
            hb_glyph_extents_t extents {};
            uint32_t glyph = face.glyph_of(id);
            EXPECT_NE(glyph, 0u) << script.name << " draws the missing glyph with " << face.base_font;
            EXPECT_TRUE(hb_font_get_glyph_extents(embedded.font, glyph, &extents) && extents.width != 0)
                << script.name << ": glyph " << glyph << " of " << face.base_font << " has no outline";
        }
        // A run of one script in one face: the Tamil word does not borrow a letter
        // from another face, nor the emoji sequences a part.
        std::set<std::string> fallbacks;
        for (auto const& name : drawn_with) {
            if (!name.starts_with("Inter"))
                fallbacks.insert(name);
        }
        EXPECT_LE(fallbacks.size(), 1u) << script.name << " is drawn with "
                                        << fmt::format("{}", fmt::join(fallbacks, ", "));
    }
    // Nothing lands outside the margins.
    std::string boxes = run("pdftotext", { "-bbox", pdf.path.string(), "-" });
    std::regex word(R"re(xMin="([\d.]+)" yMin="[\d.]+" xMax="([\d.]+)")re");
    for (std::sregex_iterator it(boxes.begin(), boxes.end(), word), end; it != end; ++it) {
        EXPECT_GE(std::stof((*it)[1]), MARGIN - 0.5);
        EXPECT_LE(std::stof((*it)[2]), PAGE_WIDTH - MARGIN + 0.5);
    }
    // A reader that draws the file finds every glyph it is asked for.
    if (std::filesystem::exists("/usr/bin/mutool")) {
        process::RunOptions options;
        options.spawn.program = "mutool";
        options.spawn.arguments = { "draw", "-q", "-o", (pdf.temp.path / "page.png").string(), pdf.path.string() };
        options.timeout = std::chrono::seconds(60);
        auto drawn = test_support::run_child(std::move(options));
        ASSERT_TRUE(drawn);
        // Debian's mupdf is built without colour management, and says so.
        std::string warnings = std::regex_replace(drawn->stderr_text, std::regex("warning: ICC support.*\n"), "");
        EXPECT_EQ(warnings, "");
    }
}

TEST(PdfExportScripts, every_paragraph_extracts_as_written_whatever_its_clusters_and_shared_glyphs)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    LoggedWarnings logged;
    for (auto const& script : clusters()) {
        // One paragraph a file: pdftotext decides a page's direction by most of its text.
        Pdf pdf(paragraph_document({ script.text }));
        EXPECT_EQ(without_direction_marks(pdf.text()), script.text) << script.name << " from " << pdf.text();
    }
    // A glyph drawn for two texts: the woman after the woman technologist, the letter
    // alone and with a vowel sign, the same vowel in two syllables.
    for (std::string const text :
        { "\U0001F469\u200D\U0001F4BB \U0001F469", "\u0926\u0941\u0928\u093f\u092f\u093e \u0928 \u0928\u093f",
            "\u0e0a\u0e32\u0e27\u0e42\u0e25\u0e01 \u0e19\u0e49\u0e33 \u0e19",
            // One glyph of the face for the radical and the ideograph.
            "\u4e00\u4e8c \u2f00\u2f06" }) {
        Pdf pdf(paragraph_document({ text }));
        EXPECT_EQ(without_direction_marks(pdf.text()), text);
    }
    auto const warnings = logged.taken();
    // Every character has a face that draws it, and every face embeds.
    EXPECT_EQ(warnings, std::vector<std::string> {});
}

TEST(PdfExportScripts, a_face_that_cannot_be_subset_or_shaped_is_skipped_with_one_warning_and_the_next_face_draws)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    if (!font_tools_installed())
        GTEST_SKIP() << "python3-fonttools is missing (scripts/setup installs it)";
    std::string const hebrew = "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd";
    // The third letter is the one the looping font turns into thousands of glyphs.
    std::string const cherokee = "\u13e3\u13b3\u13a9 \u13a6\u13ec\u13c2\u13af\u13cd\u13d7";
    struct Case {
        char const* kind;
        std::string text;
        char const* next_face;
    };
    for (auto const& [kind, text, next_face] : {
             // A glyf table cut short, and a CFF glyph whose subroutine calls itself.
             Case { "glyf", hebrew, "\\S+" },
             Case { "cff", hebrew, "\\S+" },
             // A `post` table that claims 65,535 glyphs: nothing of the face subsets.
             Case { "post", cherokee, "NotoSansCherokee" },
             // Substitutions that feed themselves, one letter to 4,096 glyphs.
             Case { "loop", cherokee, "NotoSansCherokee" },
         }) {
        HostileFonts hostile(kind);
        ASSERT_TRUE(hostile.made) << kind;
        LoggedWarnings logged;
        auto bytes = render_tiptap_pdf(Json::parse(paragraph_document({ text, text })), hostile.fonts);
        auto const warnings = logged.taken();
        ASSERT_TRUE(bytes) << kind << ": " << bytes.error().message;

        size_t mentions = 0;
        for (auto const& warning : warnings)
            mentions += warning.find("ZephrinHostile") != std::string::npos
                || warning.find(hostile.temp.path.string()) != std::string::npos;
        EXPECT_EQ(mentions, 1u) << kind << ": " << fmt::format("{}", fmt::join(warnings, "\n"));

        test_support::TempDir out { "pdf-hostile-out" };
        std::ofstream(out.path / "out.pdf", std::ios::binary) << *bytes;
        test_support::expect_sound_pdf_with_embedded_fonts(out.path / "out.pdf");
        EXPECT_EQ(
            without_direction_marks(run("pdftotext", { (out.path / "out.pdf").string(), "-" })), text + " " + text)
            << kind;
        auto fonts = run("pdffonts", { (out.path / "out.pdf").string() });
        EXPECT_EQ(fonts.find("Hostile"), std::string::npos) << kind << ":\n" << fonts;
        std::regex embedded(std::string(R"re(\+)re") + next_face + R"re(\S* +CID TrueType +Identity-H +yes yes yes)re");
        EXPECT_TRUE(std::regex_search(fonts, embedded)) << kind << ":\n" << fonts;
    }
}

std::string without_spaces(std::string text)
{
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
    return text;
}

// The left and right ends of the words pdftotext finds on the pages.
std::pair<float, float> horizontal_extent(std::filesystem::path const& pdf)
{
    std::string boxes = run("pdftotext", { "-bbox", pdf.string(), "-" });
    std::regex word(R"re(xMin="([\d.]+)" yMin="[\d.]+" xMax="([\d.]+)")re");
    float left = PAGE_WIDTH;
    float right = 0;
    for (std::sregex_iterator it(boxes.begin(), boxes.end(), word), end; it != end; ++it) {
        left = std::min(left, std::stof((*it)[1]));
        right = std::max(right, std::stof((*it)[2]));
    }
    return { left, right };
}

TEST(PdfExportScripts, a_cluster_wider_than_the_line_is_broken_between_its_glyphs_at_the_margin)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    // Thumbs joined by zero width joiners are one cluster, however many; sixty are
    // wider than the line.
    std::string joined = "\U0001F44D";
    for (int i = 0; i < 59; ++i)
        joined += "\u200D\U0001F44D";
    for (std::string const& text : { joined, "Before " + joined + " after" }) {
        Pdf pdf(paragraph_document({ text }));
        // Line after line, the text reads as it was written.
        EXPECT_EQ(without_spaces(without_direction_marks(pdf.text())), without_spaces(text));
        auto lines = pdf.lines();
        ASSERT_GE(lines.size(), 2u);
        size_t glyphs = 0;
        for (auto const& line : lines)
            glyphs += line.glyphs.size() + line.pictures;
        EXPECT_GE(glyphs, 60u);
        auto [left, right] = horizontal_extent(pdf.path);
        EXPECT_GE(left, MARGIN - 0.5);
        EXPECT_LE(right, PAGE_WIDTH - MARGIN + 0.5);
    }
}

TEST(PdfExportScripts, a_glyph_wider_than_the_line_is_drawn_narrower_to_fit_it)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    if (!font_tools_installed())
        GTEST_SKIP() << "python3-fonttools is missing (scripts/setup installs it)";
    // The font's second letter is sixty em wide: at 12 points, 720 points.
    HostileFonts wide("wide");
    ASSERT_TRUE(wide.made);
    std::string const text = "\u13a0\u13a6\u13a0";
    auto bytes = render_tiptap_pdf(Json::parse(paragraph_document({ text })), wide.fonts);
    ASSERT_TRUE(bytes) << bytes.error().message;
    test_support::TempDir out { "pdf-wide-out" };
    std::ofstream(out.path / "out.pdf", std::ios::binary) << *bytes;
    test_support::expect_sound_pdf_with_embedded_fonts(out.path / "out.pdf");
    EXPECT_EQ(without_spaces(run("pdftotext", { (out.path / "out.pdf").string(), "-" })), text);
    auto [left, right] = horizontal_extent(out.path / "out.pdf");
    EXPECT_GE(left, MARGIN - 0.5);
    EXPECT_LE(right, PAGE_WIDTH - MARGIN + 0.5);
}

bool colour_emoji_installed() { return std::filesystem::exists("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"); }

#define SKIP_WITHOUT_COLOUR_EMOJI()                                                                                    \
    SKIP_WITHOUT_SCRIPT_FONTS();                                                                                       \
    if (!colour_emoji_installed())                                                                                     \
    GTEST_SKIP() << "fonts-noto-color-emoji is missing (scripts/setup installs it)"

// The ToUnicode text (UTF-16 as hex) of `text`, as the file writes it.
std::string utf16_hex(std::string_view text)
{
    std::string hex;
    for (char32_t c : unicode::decode_utf8_code_points(text)) {
        auto unit = [&](uint32_t u) { hex += fmt::format("{:04x}", u); };
        if (c > 0xFFFF) {
            unit(0xD7C0 + (c >> 10));
            unit(0xDC00 | (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return hex;
}

TEST(PdfExportScripts, a_keycap_is_drawn_whole_by_a_face_that_has_every_character_of_it)
{
    SKIP_WITHOUT_COLOUR_EMOJI();
    struct Case {
        std::string text;
        std::vector<std::string> keycaps;
    };
    for (auto const& [text, keycaps] : { Case { "1\uFE0F\u20E3", { "1\uFE0F\u20E3" } },
             Case { "Press 1\uFE0F\u20E3 then #\uFE0F\u20E3", { "1\uFE0F\u20E3", "#\uFE0F\u20E3" } } }) {
        Pdf pdf(paragraph_document({ text }));
        EXPECT_EQ(without_direction_marks(pdf.text()), text);
        auto faces = pdf.faces();
        auto lines = pdf.lines();
        ASSERT_EQ(lines.size(), 1u);
        // Each keycap is one picture of the emoji face, whose one glyph stands for all of
        // it: no digit of the document's face with a box beside it.
        EXPECT_EQ(lines[0].pictures, keycaps.size()) << text;
        for (auto const& keycap : keycaps) {
            size_t whole = 0;
            for (auto const& [font, id] : lines[0].invisible)
                whole += faces.at(font).texts[id] == utf16_hex(keycap);
            EXPECT_EQ(whole, 1u) << keycap << " in " << text;
        }
        for (auto const& [font, id] : lines[0].glyphs) {
            auto const& mapped = faces.at(font).texts[id];
            EXPECT_FALSE(mapped.starts_with("0031") || mapped.starts_with("0023") || mapped.starts_with("20e3"))
                << mapped << " drawn as text in " << text;
        }
    }
}

// The first page drawn by poppler at `dpi`, and the stretches of columns in it that hold
// colour (pixels whose channels differ by more than a grey's), each with its mean colour.
struct ColourRun {
    int from;
    int to;
    std::array<double, 3> mean;
    // Its pixels of a pure blue.
    size_t blue { 0 };
};

std::vector<ColourRun> colour_runs(std::filesystem::path const& pdf, int dpi = 100)
{
    auto prefix = pdf.parent_path() / "page";
    run("pdftoppm", { "-r", std::to_string(dpi), "-f", "1", "-l", "1", pdf.string(), prefix.string() });
    std::ifstream file(prefix.string() + "-1.ppm", std::ios::binary);
    std::string magic;
    int width = 0;
    int height = 0;
    int maximum = 0;
    file >> magic >> width >> height >> maximum;
    file.get();
    std::string pixels(static_cast<size_t>(width) * height * 3, '\0');
    file.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    EXPECT_EQ(magic, "P6");
    std::vector<ColourRun> runs;
    std::optional<ColourRun> open;
    size_t counted = 0;
    for (int x = 0; x < width; ++x) {
        std::array<double, 3> sum {};
        size_t coloured = 0;
        size_t blue = 0;
        for (int y = 0; y < height; ++y) {
            auto const* p
                = reinterpret_cast<unsigned char const*>(pixels.data()) + 3 * (static_cast<size_t>(y) * width + x);
            if (std::max({ p[0], p[1], p[2] }) - std::min({ p[0], p[1], p[2] }) <= 60)
                continue;
            ++coloured;
            blue += p[2] > 180 && p[0] < 80 && p[1] < 80;
            for (size_t c = 0; c < 3; ++c)
                sum[c] += p[c];
        }
        if (coloured == 0) {
            if (open) {
                for (auto& channel : open->mean)
                    channel /= static_cast<double>(counted);
                runs.push_back(*open);
                open.reset();
            }
            continue;
        }
        if (!open) {
            open = ColourRun { x, x, {} };
            counted = 0;
        }
        open->to = x;
        open->blue += blue;
        counted += coloured;
        for (size_t c = 0; c < 3; ++c)
            open->mean[c] += sum[c];
    }
    return runs;
}

TEST(PdfExportScripts, emoji_are_drawn_in_colour_each_sequence_one_picture_and_extract_as_written)
{
    SKIP_WITHOUT_COLOUR_EMOJI();
    // A flag, a family joined by zero width joiners, a skin tone, a keycap, a flag of a
    // tag sequence, a heart asked for as an emoji, each alone between words.
    std::vector<std::string> const emoji { "\U0001F1EB\U0001F1F7", "\U0001F468\u200D\U0001F469\u200D\U0001F467",
        "\U0001F44D\U0001F3FD", "1\uFE0F\u20E3",
        "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", "\u2764\uFE0F" };
    std::string text = "Emoji";
    for (auto const& each : emoji)
        text += " " + each + " and";
    Pdf pdf(paragraph_document({ text }));
    EXPECT_EQ(without_direction_marks(pdf.text()), text);
    auto lines = pdf.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].pictures, emoji.size());
    // Each carries its whole sequence's text.
    auto faces = pdf.faces();
    for (auto const& each : emoji) {
        size_t whole = 0;
        for (auto const& [font, id] : lines[0].invisible)
            whole += faces.at(font).texts[id] == utf16_hex(each);
        EXPECT_EQ(whole, 1u) << utf16_hex(each);
    }
    // On the drawn page, one stretch of colour for each, between the black words.
    auto runs = colour_runs(pdf.path);
    EXPECT_EQ(runs.size(), emoji.size());
}

TEST(PdfExportScripts, a_glyph_of_coloured_layers_is_drawn_as_its_layers_in_their_colours)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    if (!font_tools_installed())
        GTEST_SKIP() << "python3-fonttools is missing (scripts/setup installs it)";
    // The font's heart is a red square with a blue one inside it.
    HostileFonts layered("colr");
    ASSERT_TRUE(layered.made);
    std::string const text = "Love \u2764\uFE0F you";
    auto bytes = render_tiptap_pdf(Json::parse(paragraph_document({ text })), layered.fonts);
    ASSERT_TRUE(bytes) << bytes.error().message;
    test_support::TempDir out { "pdf-layers-out" };
    std::ofstream(out.path / "out.pdf", std::ios::binary) << *bytes;
    test_support::expect_sound_pdf_with_embedded_fonts(out.path / "out.pdf");
    EXPECT_EQ(without_direction_marks(run("pdftotext", { (out.path / "out.pdf").string(), "-" })), text);
    // One stretch of colour, red at its edges and blue at its middle: the font's own
    // heart, not another face's.
    auto runs = colour_runs(out.path / "out.pdf");
    ASSERT_EQ(runs.size(), 1u);
    auto [red, green, blue] = runs[0].mean;
    EXPECT_GT(red, 150) << red << " " << green << " " << blue;
    EXPECT_LT(green, 30) << red << " " << green << " " << blue;
    EXPECT_GT(runs[0].blue, 10u);
}

TEST(PdfExportScripts, lines_of_a_fallback_face_with_marks_above_and_below_do_not_overlap)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    // Devanagari with a reph, a vowel sign and a candrabindu above and vowel signs
    // below; Thai with a vowel and a tone mark stacked above and a vowel below.
    for (std::string const word : { "\u0930\u094d\u0915\u093f\u0901\u0915\u0943 \u0926\u0941\u0901\u0939\u0943",
             "\u0e0a\u0e35\u0e49\u0e1b\u0e38\u0e48 \u0e19\u0e49\u0e33\u0e1f\u0e39\u0e49" }) {
        std::string text;
        for (int i = 0; i < 40; ++i)
            text += word + " ";
        Pdf pdf(paragraph_document({ text }));
        auto faces = pdf.faces();
        auto lines = pdf.lines();
        ASSERT_GE(lines.size(), 3u);
        std::map<std::string, std::unique_ptr<HbFace>> installed;
        auto ink_of = [&](DrawnLine const& line) {
            float top = -1e9;
            float bottom = 1e9;
            for (size_t g = 0; g < line.glyphs.size(); ++g) {
                auto const& [font, id] = line.glyphs[g];
                auto const& face = faces.at(font);
                auto& source = installed[font];
                if (!source) {
                    std::ifstream file(
                        installed_face_file(face.base_font.substr(face.base_font.find('+') + 1)), std::ios::binary);
                    std::stringstream bytes;
                    bytes << file.rdbuf();
                    source = std::make_unique<HbFace>(bytes.str());
                }
                hb_glyph_extents_t extents {};
                if (!hb_font_get_glyph_extents(source->font, face.glyph_of(face.cid_of(id)), &extents)
                    || extents.height == 0)
                    continue;
                auto [y, size] = line.heights[g];
                float scale = size / static_cast<float>(hb_face_get_upem(source->face));
                top = std::max(top, y + static_cast<float>(extents.y_bearing) * scale);
                bottom = std::min(bottom, y + static_cast<float>(extents.y_bearing + extents.height) * scale);
            }
            return std::pair { top, bottom };
        };
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            auto [top, bottom] = ink_of(lines[i]);
            auto [next_top, next_bottom] = ink_of(lines[i + 1]);
            EXPECT_GE(bottom, next_top) << "line " << i << " of " << word << " reaches down to " << bottom
                                        << ", the next up to " << next_top;
        }
    }
}

TEST(PdfExportScripts, each_paragraph_extracts_in_reading_order_and_right_to_left_ones_align_right)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    for (auto const& script : scripts()) {
        // One paragraph a file: pdftotext decides a page's direction by most of its text.
        Pdf pdf(paragraph_document({ script.text }));
        EXPECT_EQ(without_direction_marks(pdf.text()), script.text) << script.name;

        std::string boxes = run("pdftotext", { "-bbox", pdf.path.string(), "-" });
        std::regex word(R"re(xMin="([\d.]+)" yMin="[\d.]+" xMax="([\d.]+)")re");
        float left = PAGE_WIDTH;
        float right = 0;
        for (std::sregex_iterator it(boxes.begin(), boxes.end(), word), end; it != end; ++it) {
            left = std::min(left, std::stof((*it)[1]));
            right = std::max(right, std::stof((*it)[2]));
        }
        if (script.right_to_left)
            EXPECT_NEAR(right, PAGE_WIDTH - MARGIN, 0.5) << script.name;
        else
            EXPECT_NEAR(left, MARGIN, 0.5) << script.name;
    }
}

TEST(PdfExportScripts, arabic_is_drawn_joined_as_harfbuzz_shapes_it)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    std::string const text = "مرحبا بالعالم السلام عليكم";
    Pdf pdf(paragraph_document({ text }));
    auto faces = pdf.faces();
    auto lines = pdf.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string arabic_font;
    std::vector<uint32_t> drawn;
    for (auto const& [font, glyph] : lines[0].glyphs) {
        EXPECT_FALSE(faces.at(font).base_font.contains("Inter"));
        arabic_font = font;
        drawn.push_back(glyph);
    }
    ASSERT_FALSE(arabic_font.empty());
    auto const& face = faces.at(arabic_font);
    ASSERT_FALSE(face.cff);

    // The same text shaped by HarfBuzz with the installed face the subset was made of
    // (it keeps the glyph ids), in the order drawn, left to right.
    auto source = installed_face_file(face.base_font.substr(face.base_font.find('+') + 1));
    ASSERT_FALSE(source.empty()) << face.base_font;
    std::ifstream source_file(source, std::ios::binary);
    std::stringstream source_bytes;
    source_bytes << source_file.rdbuf();
    HbFace embedded(source_bytes.str());
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, -1);
    hb_buffer_set_direction(buffer, HB_DIRECTION_RTL);
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(embedded.font, buffer, nullptr, 0);
    unsigned count = 0;
    hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    std::vector<uint32_t> expected;
    for (unsigned i = 0; i < count; ++i)
        expected.push_back(infos[i].codepoint);
    hb_buffer_destroy(buffer);
    EXPECT_EQ(drawn, expected);
    // Joined forms and the lam-alef ligature: fewer glyphs than characters, most of them
    // other than the glyph each letter has alone in the character map.
    auto points = unicode::decode_utf8_code_points(text);
    EXPECT_LT(drawn.size(), points.size());
    std::set<uint32_t> alone;
    for (char32_t c : points) {
        hb_codepoint_t glyph = 0;
        if (hb_font_get_nominal_glyph(embedded.font, c, &glyph))
            alone.insert(glyph);
    }
    auto unjoined = std::ranges::count_if(drawn, [&](uint32_t glyph) { return alone.contains(glyph); });
    EXPECT_LT(static_cast<size_t>(unjoined), drawn.size() / 2) << unjoined << " of " << drawn.size();
}

TEST(PdfExportScripts, bold_runs_use_the_fallback_faces_bold)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    Pdf regular(paragraph_document({ "粗体中文" }));
    Pdf bold(paragraph_document({ "粗体中文" }, Json::array({ { { "type", "bold" } } })));
    auto name_of = [](Pdf const& pdf) {
        std::string name;
        auto faces = pdf.faces();
        auto lines = pdf.lines();
        for (auto const& [font, glyph] : lines.at(0).glyphs)
            name = faces.at(font).base_font;
        return name.substr(name.find('+') + 1);
    };
    auto regular_name = name_of(regular);
    auto bold_name = name_of(bold);
    EXPECT_EQ(regular_name.find("Inter"), std::string::npos) << regular_name;
    EXPECT_NE(regular_name, bold_name);
    EXPECT_NE(bold_name.find("Bold"), std::string::npos) << bold_name;
}

TEST(PdfExportScripts, a_character_no_face_has_is_drawn_as_the_missing_glyph_and_logged_once)
{
    SKIP_WITHOUT_TOOLS();
    LoggedWarnings logged;
    // A private-use character of plane 15, twice, in a paragraph otherwise Latin.
    Pdf pdf(paragraph_document({ "Mark \U000F0001 and \U000F0001 again" }));
    auto const warnings = logged.taken();

    size_t mentions = 0;
    for (auto const& warning : warnings)
        mentions += warning.find("U+F0001") != std::string::npos;
    EXPECT_EQ(mentions, 1u);
    // The character comes back out of the file: it is not silently replaced.
    EXPECT_EQ(without_direction_marks(pdf.text()), "Mark \U000F0001 and \U000F0001 again");
    // Drawn with an id of its own that the file maps to the face's missing glyph.
    auto lines = pdf.lines();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].glyphs.size(), std::string_view("Mark x and x again").size());
    bool mapped = false;
    for (auto const& [key, value] : pdf.objects.items()) {
        if (value.contains("value") && value["value"].is_object() && value["value"].contains("/CIDToGIDMap")
            && value["value"]["/CIDToGIDMap"] != "/Identity") {
            auto map = pdf.stream(value["value"]["/CIDToGIDMap"].get<std::string>());
            uint32_t id = lines[0].glyphs[5].second;
            ASSERT_GE(map.size(), 2 * id + 2);
            EXPECT_EQ(map[2 * id], 0);
            EXPECT_EQ(map[2 * id + 1], 0);
            mapped = true;
        }
    }
    EXPECT_TRUE(mapped);
}

TEST(PdfExportScripts, a_latin_document_lays_out_as_it_always_has)
{
    SKIP_WITHOUT_TOOLS();
    std::ifstream document_file(ZEPHRIN_SOURCE_DIR "/tests/core/pdf_export/latin_document.json");
    std::stringstream document;
    document << document_file.rdbuf();
    Pdf pdf(document.str());
    std::string boxes = run("pdftotext", { "-bbox", pdf.path.string(), "-" });

    // Word boxes as "page xMin yMin xMax yMax word", as the fixture holds them.
    std::vector<std::string> words;
    int page = 0;
    std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*)</word>)re");
    std::istringstream lines(boxes);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("<page ") != std::string::npos)
            ++page;
        std::smatch match;
        if (!std::regex_search(line, match, word))
            continue;
        std::string text = match[5];
        for (auto [entity, character] :
            { std::pair { "&amp;", "&" }, { "&lt;", "<" }, { "&gt;", ">" }, { "&quot;", "\"" }, { "&apos;", "'" } }) {
            for (size_t at; (at = text.find(entity)) != std::string::npos;)
                text.replace(at, std::string_view(entity).size(), character);
        }
        words.push_back(fmt::format("{} {:.2f} {:.2f} {:.2f} {:.2f} {}", page, std::stod(match[1]), std::stod(match[2]),
            std::stod(match[3]), std::stod(match[4]), text));
    }
    std::ifstream fixture(ZEPHRIN_SOURCE_DIR "/tests/core/pdf_export/latin_layout.txt");
    std::vector<std::string> expected;
    while (std::getline(fixture, line))
        expected.push_back(line);
    ASSERT_EQ(words.size(), expected.size());
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(words[i], expected[i]) << "word " << i;
}

TEST(PdfExportScripts, long_paragraphs_wrap_inside_the_margins_on_their_own_side)
{
    SKIP_WITHOUT_SCRIPT_FONTS();
    struct Case {
        char const* name;
        std::string text;
        bool right_to_left;
    };
    std::string chinese;
    std::string arabic;
    for (int i = 0; i < 6; ++i) {
        // No spaces: the lines are cut between characters.
        chinese += "季度回顾涵盖收入招聘以及来年的产品路线图并列出董事会需要讨论的问题";
        arabic += "تغطي المراجعة الفصلية الإيرادات والتوظيف وخريطة طريق المنتج ";
    }
    for (auto const& each : { Case { "Chinese", chinese, false }, Case { "Arabic", arabic, true } }) {
        Pdf pdf(paragraph_document({ each.text }));
        // Per line (its top edge): the leftmost and rightmost ends of its words.
        std::map<std::string, std::pair<float, float>> lines;
        std::string boxes = run("pdftotext", { "-bbox", pdf.path.string(), "-" });
        std::regex word(R"re(xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)")re");
        for (std::sregex_iterator it(boxes.begin(), boxes.end(), word), end; it != end; ++it) {
            auto [found, added] = lines.try_emplace((*it)[2], PAGE_WIDTH, 0.0f);
            found->second.first = std::min(found->second.first, std::stof((*it)[1]));
            found->second.second = std::max(found->second.second, std::stof((*it)[3]));
        }
        EXPECT_GE(lines.size(), 3u) << each.name;
        for (auto const& [top, ends] : lines) {
            EXPECT_GE(ends.first, MARGIN - 0.5) << each.name << " line at " << top;
            EXPECT_LE(ends.second, PAGE_WIDTH - MARGIN + 0.5) << each.name << " line at " << top;
            if (each.right_to_left)
                EXPECT_NEAR(ends.second, PAGE_WIDTH - MARGIN, 0.5) << each.name << " line at " << top;
            else
                EXPECT_NEAR(ends.first, MARGIN, 0.5) << each.name << " line at " << top;
        }
        // Line after line, the text reads as it was written.
        auto letters = [](std::string text) {
            std::erase(text, ' ');
            return text;
        };
        EXPECT_EQ(letters(without_direction_marks(pdf.text())), letters(each.text)) << each.name;
    }
}
