#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "core/pdf_export/pdf_writer.h"
#include "shell/invoke.h"

#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

// Rich-text documents of the editor (a tree of typed nodes) to PDF files: A4, 20 mm
// margins, the four Inter faces and installed faces for what they lack. Keeps no
// state but the installed faces, found once (pdf_font_discovery.h); any thread; blocks
// on the font files.
namespace zephrin::pdf_export {

// The fonts shipped with the program: "fonts" in the folder of the executable.
std::filesystem::path shipped_font_folder();

// The whole export: reads `content` as a document, lays it out and returns the bytes
// of the PDF file. A document nested deeper than the JSON reader's limit is refused
// before it is walked. Fails with "Failed to parse Tiptap content: ...", "Failed to load
// <face> font: ..." or "Failed to render PDF: ...".
ErrorOr<std::string> render_tiptap_pdf(Json const& content, FontFiles const& fonts);

// The file as the writer hands it over, kept in pieces until it is whole: only then is
// the size of the answer's text known, which is then made once at that size. A text
// grown as the file comes would hold most of itself twice at each doubling, and the text
// of numbers is three and a half times the file.
class FileInPieces {
public:
    // A whole number of Base64's groups of three bytes.
    static constexpr size_t PIECE = 3 << 18;

    void append(std::string_view bytes);
    size_t size() const { return m_size; }

private:
    friend std::string answer_text_of(FileInPieces, shell::BytesForm);

    std::deque<std::string> m_pieces;
    size_t m_size { 0 };
};

// The export of `content` (a value, or its checked JSON text as below) as the file in
// pieces, with the failures of render_tiptap_pdf.
ErrorOr<FileInPieces> render_tiptap_pdf_in_pieces(Json const& content, FontFiles const& fonts);
ErrorOr<FileInPieces> render_tiptap_text_pdf_in_pieces(std::string_view content, FontFiles const& fonts);

// The command's answer's text of a file (shell::JsonText): the JSON array of its numbers,
// or its Base64. Each piece is freed once written into the text.
std::string answer_text_of(FileInPieces, shell::BytesForm);

// The same export as the command's answer's text (shell::JsonText, Base64 or not),
// written as the file comes out of the writer, never holding the file whole.
ErrorOr<std::string> render_tiptap_pdf_as_json_text(
    Json const& content, FontFiles const& fonts, shell::BytesForm = shell::BytesForm::Numbers);
// The same from the document's JSON text, which the strict reader has checked (no member
// given twice, within its nesting limit), with the same result and the same failures: a
// block at a time is made a value, never the whole document.
ErrorOr<std::string> render_tiptap_text_pdf_as_json_text(
    std::string_view content, FontFiles const& fonts, shell::BytesForm = shell::BytesForm::Numbers);

// The bytes of a file as the command's result: a JSON array of numbers 0..255, as a
// value and as its text.
OrderedJson bytes_as_json(std::string_view bytes);
std::string bytes_as_json_text(std::string_view bytes);

} // namespace zephrin::pdf_export

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::pdf_export {

// Binds `generate_pdf`.
void bind_pdf_export_commands(shell::CommandSet&);

} // namespace zephrin::pdf_export
