/*
 * Decodes one PNG into 8-bit RGBA, then in a single pass over the pixels splits it into opaque
 * colour and a one-bit mask of what to leave out.
 */
#include "core/pdf_export/colour_glyphs.h"

#include <png.h>

namespace zephrin::pdf_export {

namespace {

    // Emoji bitmaps are some hundred pixels a side; a glyph that claims more is no emoji.
    constexpr unsigned MAX_SIDE = 2048;

} // namespace

ErrorOr<ColourBitmap> decode_colour_bitmap(std::string_view png)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return make_error(std::string("the glyph's bitmap does not decode: ") + image.message, ErrorKind::InvalidInput);
    // The size is known from the header, before any pixel memory is set aside, so the RGBA buffer
    // stays within 2048 * 2048 * 4 bytes, 16 MiB.
    if (image.width == 0 || image.height == 0 || image.width > MAX_SIDE || image.height > MAX_SIDE) {
        // This exit lies between the two libpng calls, so it frees the image itself; a read call
        // that fails has already done so.
        png_image_free(&image);
        return make_error("the glyph's bitmap is larger than any emoji's", ErrorKind::InvalidInput);
    }
    image.format = PNG_FORMAT_RGBA;
    std::string rgba(PNG_IMAGE_SIZE(image), '\0');
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        return make_error(std::string("the glyph's bitmap does not decode: ") + image.message, ErrorKind::InvalidInput);
    ColourBitmap bitmap { image.width, image.height, {}, {} };
    size_t pixels = static_cast<size_t>(image.width) * image.height;
    size_t row_bytes = (image.width + 7) / 8;
    bitmap.rgb.resize(pixels * 3);
    bitmap.mask.assign(row_bytes * image.height, '\0');
    for (size_t y = 0; y < image.height; ++y) {
        for (size_t x = 0; x < image.width; ++x) {
            size_t pixel = y * image.width + x;
            auto const* in = reinterpret_cast<unsigned char const*>(rgba.data()) + 4 * pixel;
            // Adding 127 below rounds to the nearest value: black at alpha 128 gives (0 + 255 *
            // 127 + 127) / 255 = 127.
            unsigned alpha = in[3];
            // Over white, as the page is: the edges keep their shading.
            for (size_t c = 0; c < 3; ++c)
                bitmap.rgb[3 * pixel + c] = static_cast<char>((in[c] * alpha + 255 * (255 - alpha) + 127) / 255);
            // The leftmost pixel is the highest bit: at width 10 a row takes 2 bytes, and x = 9
            // sets 0x40 in the second.
            if (alpha < 128)
                bitmap.mask[y * row_bytes + x / 8] = static_cast<char>(
                    static_cast<unsigned char>(bitmap.mask[y * row_bytes + x / 8]) | (0x80u >> (x % 8)));
        }
    }
    return bitmap;
}

} // namespace zephrin::pdf_export
