#pragma once

#include "base/error.h"
#include "core/pdf_export/tiptap_layout.h"

#include <filesystem>
#include <span>
#include <string>

// Lays paragraphs out on A4 pages and writes the PDF file, through libharu. One call
// owns one libharu document from start to end, so concurrent calls are independent.
namespace zephrin::pdf_export {

// The TrueType files of the four faces of the one font family.
struct FontFiles {
    std::filesystem::path regular;
    std::filesystem::path bold;
    std::filesystem::path italic;
    std::filesystem::path bold_italic;

    // Inter-Regular.ttf, Inter-Bold.ttf, Inter-Italic.ttf and Inter-BoldItalic.ttf in `folder`.
    static FontFiles inter_in(std::filesystem::path const& folder);
};

// Fails with "Failed to load <face> font: ..." when a face cannot be loaded, and with
// "Failed to render PDF: ..." when the layout or the output fails.
ErrorOr<std::string> write_pdf(std::span<Paragraph const> paragraphs, FontFiles const& fonts);

} // namespace zephrin::pdf_export
