#include "core/pdf_export/pdf_writer.h"

#include "base/shared_library.h"
#include "base/unicode.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <hpdf.h>
#include <memory>
#include <optional>

namespace zephrin::pdf_export {

namespace {

    constexpr float POINTS_PER_MM = 72.0f / 25.4f;
    constexpr float MARGIN = 20 * POINTS_PER_MM;
    constexpr std::string_view TITLE = "Document Export";

    // libharu, opened with the first export rather than linked: few sessions export a
    // document, and a linked library is mapped and relocated before main on every start.
    // Only its types and constants come from the header.
    struct Haru {
        decltype(&HPDF_AddPage) AddPage;
        decltype(&HPDF_Font_GetAscent) Font_GetAscent;
        decltype(&HPDF_Font_GetDescent) Font_GetDescent;
        decltype(&HPDF_Font_TextWidth) Font_TextWidth;
        decltype(&HPDF_Free) Free;
        decltype(&HPDF_GetFont) GetFont;
        decltype(&HPDF_GetStreamSize) GetStreamSize;
        decltype(&HPDF_LoadTTFontFromFile) LoadTTFontFromFile;
        decltype(&HPDF_New) New;
        decltype(&HPDF_Page_BeginText) Page_BeginText;
        decltype(&HPDF_Page_EndText) Page_EndText;
        decltype(&HPDF_Page_GetHeight) Page_GetHeight;
        decltype(&HPDF_Page_GetWidth) Page_GetWidth;
        decltype(&HPDF_Page_SetFontAndSize) Page_SetFontAndSize;
        decltype(&HPDF_Page_SetRGBFill) Page_SetRGBFill;
        decltype(&HPDF_Page_SetSize) Page_SetSize;
        decltype(&HPDF_Page_TextOut) Page_TextOut;
        decltype(&HPDF_ReadFromStream) ReadFromStream;
        decltype(&HPDF_SaveToStream) SaveToStream;
        decltype(&HPDF_SetCompressionMode) SetCompressionMode;
        decltype(&HPDF_SetCurrentEncoder) SetCurrentEncoder;
        decltype(&HPDF_SetInfoAttr) SetInfoAttr;
        decltype(&HPDF_UseUTFEncodings) UseUTFEncodings;
    };

    constexpr char const* HARU_LIBRARY = "libhpdf-2.3.0.so";

    ErrorOr<Haru> open_haru()
    {
        auto library = TRY(SharedLibrary::open(HARU_LIBRARY));
        // The header's declaration gives each function's type, so a mismatch fails to build.
#define ZEPHRIN_HARU_FUNCTION(name) TRY(library.function<decltype(name)>(#name))
        return Haru {
            .AddPage = ZEPHRIN_HARU_FUNCTION(HPDF_AddPage),
            .Font_GetAscent = ZEPHRIN_HARU_FUNCTION(HPDF_Font_GetAscent),
            .Font_GetDescent = ZEPHRIN_HARU_FUNCTION(HPDF_Font_GetDescent),
            .Font_TextWidth = ZEPHRIN_HARU_FUNCTION(HPDF_Font_TextWidth),
            .Free = ZEPHRIN_HARU_FUNCTION(HPDF_Free),
            .GetFont = ZEPHRIN_HARU_FUNCTION(HPDF_GetFont),
            .GetStreamSize = ZEPHRIN_HARU_FUNCTION(HPDF_GetStreamSize),
            .LoadTTFontFromFile = ZEPHRIN_HARU_FUNCTION(HPDF_LoadTTFontFromFile),
            .New = ZEPHRIN_HARU_FUNCTION(HPDF_New),
            .Page_BeginText = ZEPHRIN_HARU_FUNCTION(HPDF_Page_BeginText),
            .Page_EndText = ZEPHRIN_HARU_FUNCTION(HPDF_Page_EndText),
            .Page_GetHeight = ZEPHRIN_HARU_FUNCTION(HPDF_Page_GetHeight),
            .Page_GetWidth = ZEPHRIN_HARU_FUNCTION(HPDF_Page_GetWidth),
            .Page_SetFontAndSize = ZEPHRIN_HARU_FUNCTION(HPDF_Page_SetFontAndSize),
            .Page_SetRGBFill = ZEPHRIN_HARU_FUNCTION(HPDF_Page_SetRGBFill),
            .Page_SetSize = ZEPHRIN_HARU_FUNCTION(HPDF_Page_SetSize),
            .Page_TextOut = ZEPHRIN_HARU_FUNCTION(HPDF_Page_TextOut),
            .ReadFromStream = ZEPHRIN_HARU_FUNCTION(HPDF_ReadFromStream),
            .SaveToStream = ZEPHRIN_HARU_FUNCTION(HPDF_SaveToStream),
            .SetCompressionMode = ZEPHRIN_HARU_FUNCTION(HPDF_SetCompressionMode),
            .SetCurrentEncoder = ZEPHRIN_HARU_FUNCTION(HPDF_SetCurrentEncoder),
            .SetInfoAttr = ZEPHRIN_HARU_FUNCTION(HPDF_SetInfoAttr),
            .UseUTFEncodings = ZEPHRIN_HARU_FUNCTION(HPDF_UseUTFEncodings),
        };
#undef ZEPHRIN_HARU_FUNCTION
    }

    // Opened once; a failure is kept, so each export reports the same reason.
    ErrorOr<Haru> const& haru_library()
    {
        static ErrorOr<Haru> const library = open_haru();
        return library;
    }

    // libharu reports failures through a callback; the first one is kept and ends the
    // document, whose calls then do nothing.
    struct Failure {
        std::optional<std::string> message;
    };

    void on_error(HPDF_STATUS error, HPDF_STATUS detail, void* user_data)
    {
        auto& failure = *static_cast<Failure*>(user_data);
        if (!failure.message)
            failure.message = fmt::format("PDF writer error 0x{:04X} (detail {})", error, detail);
    }

    struct DocumentDeleter {
        decltype(&HPDF_Free) free;
        void operator()(HPDF_Doc document) const { free(document); }
    };
    using Document = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocumentDeleter>;

    enum Face : uint8_t { Regular, Bold, Italic, BoldItalic };
    constexpr std::array<std::string_view, 4> FACE_NAMES { "regular", "bold", "italic", "bold italic" };

    Face face_of(TextStyle const& style)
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

    class Layout {
    public:
        Layout(Haru const& haru, HPDF_Doc document, Failure& failure, std::array<char const*, 4> const& font_names)
            : m_haru(haru)
            , m_document(document)
            , m_failure(failure)
            , m_font_names(font_names)
        {
        }

        ErrorOr<void> add(Paragraph const& paragraph)
        {
            Padding padding = paragraph.padding.value_or(Padding {});
            float size = paragraph.style.size.value_or(DEFAULT_TEXT_SIZE);
            HPDF_Font font = TRY(font_for(face_of(paragraph.style)));
            float ascent = static_cast<float>(m_haru.Font_GetAscent(font)) / 1000 * size;
            float descent = static_cast<float>(m_haru.Font_GetDescent(font)) / 1000 * size;
            float line_height = ascent - descent;
            float left = MARGIN + padding.left * POINTS_PER_MM;
            float width
                = (m_haru.Page_GetWidth(TRY(page())) - 2 * MARGIN) - (padding.left + padding.right) * POINTS_PER_MM;

            m_y -= padding.top * POINTS_PER_MM;
            auto lines = TRY(wrap(font, size, printable(paragraph.text), width));
            for (auto const& line : lines) {
                if (m_y - line_height < MARGIN)
                    TRY(new_page());
                HPDF_Page current = TRY(page());
                if (!line.empty()) {
                    m_haru.Page_BeginText(current);
                    m_haru.Page_SetFontAndSize(current, font, size);
                    auto color = paragraph.style.color.value_or(Rgb {});
                    m_haru.Page_SetRGBFill(current, color.red / 255.0f, color.green / 255.0f, color.blue / 255.0f);
                    m_haru.Page_TextOut(current, left, m_y - ascent, line.c_str());
                    m_haru.Page_EndText(current);
                }
                m_y -= line_height;
            }
            m_y -= padding.bottom * POINTS_PER_MM;
            return check();
        }

        ErrorOr<void> check() const
        {
            if (m_failure.message)
                return make_error(*m_failure.message);
            return {};
        }

        ErrorOr<HPDF_Page> page()
        {
            if (!m_page)
                TRY(new_page());
            return m_page;
        }

    private:
        ErrorOr<void> new_page()
        {
            m_page = m_haru.AddPage(m_document);
            TRY(check());
            m_haru.Page_SetSize(m_page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
            m_y = m_haru.Page_GetHeight(m_page) - MARGIN;
            return check();
        }

        ErrorOr<HPDF_Font> font_for(Face face)
        {
            // A face joins the file when its first paragraph uses it.
            if (!m_fonts[face])
                m_fonts[face] = m_haru.GetFont(m_document, m_font_names[face], "UTF-8");
            TRY(check());
            return m_fonts[face];
        }

        float width_of(HPDF_Font font, float size, std::string_view text) const
        {
            auto measured = m_haru.Font_TextWidth(font, reinterpret_cast<HPDF_BYTE const*>(text.data()), text.size());
            return static_cast<float>(measured.width) / 1000 * size;
        }

        // Greedy wrapping at spaces; a word wider than the line is cut between characters.
        // Line feeds start a new line. An empty text is one empty line.
        ErrorOr<std::vector<std::string>> wrap(HPDF_Font font, float size, std::string const& text, float width)
        {
            std::vector<std::string> lines;
            size_t start = 0;
            while (true) {
                size_t end = text.find('\n', start);
                std::string_view hard
                    = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
                TRY(wrap_line(font, size, hard, width, lines));
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
            return lines;
        }

        ErrorOr<void> wrap_line(
            HPDF_Font font, float size, std::string_view text, float width, std::vector<std::string>& lines)
        {
            std::string line;
            bool line_has_word = false;
            size_t position = 0;
            while (position <= text.size()) {
                size_t space = text.find(' ', position);
                std::string_view word
                    = text.substr(position, space == std::string_view::npos ? space : space - position);
                std::string candidate = line_has_word ? line + ' ' + std::string(word) : std::string(word);
                if (!line_has_word || width_of(font, size, candidate) <= width) {
                    line = std::move(candidate);
                } else {
                    lines.push_back(std::move(line));
                    line = std::string(word);
                }
                line_has_word = true;
                // A single word may still be too wide: cut it.
                while (width_of(font, size, line) > width) {
                    size_t cut = 0;
                    std::string_view rest = line;
                    while (cut < rest.size()) {
                        size_t next = cut + unicode::utf8_step(rest.substr(cut)).length;
                        if (width_of(font, size, rest.substr(0, next)) > width)
                            break;
                        cut = next;
                    }
                    if (cut == 0)
                        return make_error("Could not fit an element on a new page");
                    lines.emplace_back(rest.substr(0, cut));
                    line = std::string(rest.substr(cut));
                }
                if (space == std::string_view::npos)
                    break;
                position = space + 1;
            }
            lines.push_back(std::move(line));
            return {};
        }

        Haru const& m_haru;
        HPDF_Doc m_document;
        Failure& m_failure;
        std::array<char const*, 4> m_font_names;
        std::array<HPDF_Font, 4> m_fonts {};
        HPDF_Page m_page = nullptr;
        float m_y = 0;
    };

} // namespace

FontFiles FontFiles::inter_in(std::filesystem::path const& folder)
{
    return { folder / "Inter-Regular.ttf", folder / "Inter-Bold.ttf", folder / "Inter-Italic.ttf",
        folder / "Inter-BoldItalic.ttf" };
}

ErrorOr<void> write_pdf_streamed(std::function<ErrorOr<void>(ParagraphSink const&)> const& produce,
    FontFiles const& fonts, std::function<void(std::string_view piece)> const& consume)
{
    auto const& library = haru_library();
    if (!library)
        return make_error(library.error().with_context("Failed to render PDF: "));
    Haru const& haru = *library;
    Failure failure;
    Document document(haru.New(on_error, &failure), DocumentDeleter { haru.Free });
    if (!document)
        return make_error("Failed to render PDF: the PDF writer could not start");
    auto render_failure = [](Error const& error) { return make_error(error.with_context("Failed to render PDF: ")); };

    haru.UseUTFEncodings(document.get());
    haru.SetCurrentEncoder(document.get(), "UTF-8");
    if (failure.message)
        return render_failure(Error { *failure.message });

    std::array<std::filesystem::path const*, 4> files { &fonts.regular, &fonts.bold, &fonts.italic,
        &fonts.bold_italic };
    std::array<char const*, 4> names {};
    for (size_t face = 0; face < files.size(); ++face) {
        auto const& path = *files[face];
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            return make_error(
                fmt::format("Failed to load {} font: {} is not a readable file", FACE_NAMES[face], path.string()));
        names[face] = haru.LoadTTFontFromFile(document.get(), path.c_str(), HPDF_TRUE);
        if (!names[face] || failure.message) {
            return make_error(fmt::format("Failed to load {} font: {} ({})", FACE_NAMES[face],
                failure.message.value_or("not a TrueType font"), path.string()));
        }
    }

    haru.SetInfoAttr(document.get(), HPDF_INFO_TITLE, std::string(TITLE).c_str());
    haru.SetCompressionMode(document.get(), HPDF_COMP_ALL);

    Layout layout(haru, document.get(), failure, names);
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

    if (haru.SaveToStream(document.get()) != HPDF_OK || failure.message)
        return render_failure(Error { failure.message.value_or("Failed to save document") });
    uint64_t const total = haru.GetStreamSize(document.get());
    uint64_t handed = 0;
    std::array<HPDF_BYTE, 64 * 1024> buffer {};
    while (handed < total) {
        HPDF_UINT32 size = static_cast<HPDF_UINT32>(std::min<uint64_t>(buffer.size(), total - handed));
        // Reading to the stream's very end may be reported as an end-of-stream failure;
        // only the count read says whether the file came out whole.
        haru.ReadFromStream(document.get(), buffer.data(), &size);
        if (size == 0)
            return render_failure(Error { "Failed to save document" });
        consume(std::string_view(reinterpret_cast<char const*>(buffer.data()), size));
        handed += size;
    }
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
