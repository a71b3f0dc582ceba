#pragma once

#include "base/error.h"
#include "core/pdf_export/tiptap_layout.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

// Lays paragraphs out on A4 pages and writes the PDF file: the document's four faces
// first, for any character they lack a face fontconfig finds, text shaped by HarfBuzz
// and ordered by the bidirectional algorithm, each face embedded as a subset. One call
// owns its file and faces from start to end, so concurrent calls are independent.
namespace zephrin::pdf_export {

class FallbackFaces;

// The TrueType files of the four faces of the document's own font family.
struct FontFiles {
    std::filesystem::path regular;
    std::filesystem::path bold;
    std::filesystem::path italic;
    std::filesystem::path bold_italic;
    // The installed faces for what these lack; the process's own when none is given.
    std::shared_ptr<FallbackFaces const> fallbacks;

    // Inter-Regular.ttf, Inter-Bold.ttf, Inter-Italic.ttf and Inter-BoldItalic.ttf in `folder`.
    static FontFiles inter_in(std::filesystem::path const& folder);
};

// Fails with "Failed to load <face> font: ..." when a face cannot be loaded, and with
// "Failed to render PDF: ..." when the layout or the output fails.
ErrorOr<std::string> write_pdf(std::span<Paragraph const> paragraphs, FontFiles const& fonts);

// Lays out each paragraph as it is handed over, so a long document is never held as
// one list of paragraphs.
using ParagraphSink = std::function<ErrorOr<void>(Paragraph const&)>;
// Calls `produce` with the sink of the layout; an error of `produce` fails the export
// as it is. The finished file goes to `consume` in pieces, so it is never held whole
// beside what the caller makes of it. The errors of write_pdf otherwise.
ErrorOr<void> write_pdf_streamed(std::function<ErrorOr<void>(ParagraphSink const&)> const& produce,
    FontFiles const& fonts, std::function<void(std::string_view piece)> const& consume);

} // namespace zephrin::pdf_export
