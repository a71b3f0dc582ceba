#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

// The colour bitmaps of an emoji face (CBDT/CBLC: a PNG image a glyph) as a PDF 1.3
// file draws them: an image in DeviceRGB composited over the white of the page, and an
// explicit mask that leaves out what the bitmap leaves transparent. Pure functions.
namespace zephrin::pdf_export {

struct ColourBitmap {
    unsigned width { 0 };
    unsigned height { 0 };
    // Three bytes a pixel, rows top to bottom.
    std::string rgb;
    // One bit a pixel, each row whole bytes: 1 where the bitmap is (mostly) transparent.
    std::string mask;
};

// Fails on a PNG that does not decode or is larger than any emoji's bitmap.
ErrorOr<ColourBitmap> decode_colour_bitmap(std::string_view png);

} // namespace zephrin::pdf_export
