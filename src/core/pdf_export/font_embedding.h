#pragma once

#include "base/error.h"
#include "core/pdf_export/pdf_objects.h"

#include <cstddef>

// A face of the document as the file's fonts: the subset of the glyphs drawn as an
// embedded font program, its descriptor, the widths of the ids drawn (/W), the map of
// ids past the face's own glyphs, and the character map that turns ids back into text.
namespace zephrin::pdf_export {

class FontFace;

// Writes the face as the Type 0 font `type0`, the n-th face of the file.
ErrorOr<void> write_font(pdf::ObjectWriter& output, FontFace& face, size_t number, pdf::Reference type0);

} // namespace zephrin::pdf_export
