// The three functions of Brotli's decoder the asset table calls, opening the library on
// the first decode instead of the program linking it. In the window FreeType (WebKit's
// text) has brought the decoder into the process before main, so opening it only finds
// it; linked by the program itself, it stood ahead of WebKit's dependencies in the
// loader's order, and every look-up of theirs at start checked it too.

#include "base/process/shared_library.h"

#include <brotli/decode.h>

namespace zephrin {

namespace {

    constexpr char const* BROTLI_DECODER_LIBRARY = "libbrotlidec.so.1";

#define BROTLI_DECODER_FUNCTIONS(F)                                                                                    \
    F(BrotliDecoderCreateInstance) F(BrotliDecoderDecompressStream) F(BrotliDecoderDestroyInstance)
    ZEPHRIN_LIBRARY_FUNCTIONS(BrotliDecoderFunctions, BROTLI_DECODER_FUNCTIONS);
#undef BROTLI_DECODER_FUNCTIONS

    ErrorOr<BrotliDecoderFunctions> open_brotli_decoder()
    {
        return BrotliDecoderFunctions::open(BROTLI_DECODER_LIBRARY);
    }

    BrotliDecoderFunctions const* loaded_brotli_decoder()
    {
        return opened_when_needed<open_brotli_decoder>("the interface's files cannot be unpacked");
    }

} // namespace

} // namespace zephrin

extern "C" {

// Hidden, so they stay out of the program's dynamic symbols: libsoup decodes Brotli
// content itself, and exported, its calls would bind to these forwarders rather than
// to the library.
#define ZEPHRIN_FORWARDER __attribute__((visibility("hidden")))

// A null decoder is the caller's failure already (it says the entry cannot be read).
ZEPHRIN_FORWARDER BrotliDecoderState* BrotliDecoderCreateInstance(
    brotli_alloc_func alloc, brotli_free_func free, void* opaque)
{
    auto const* brotli = zephrin::loaded_brotli_decoder();
    return brotli ? brotli->BrotliDecoderCreateInstance(alloc, free, opaque) : nullptr;
}

// Only reached with a decoder the library made, so the library is open.
ZEPHRIN_FORWARDER BrotliDecoderResult BrotliDecoderDecompressStream(BrotliDecoderState* state, size_t* available_in,
    uint8_t const** next_in, size_t* available_out, uint8_t** next_out, size_t* total_out)
{
    return zephrin::loaded_brotli_decoder()->BrotliDecoderDecompressStream(
        state, available_in, next_in, available_out, next_out, total_out);
}

ZEPHRIN_FORWARDER void BrotliDecoderDestroyInstance(BrotliDecoderState* state)
{
    if (state)
        zephrin::loaded_brotli_decoder()->BrotliDecoderDestroyInstance(state);
}

#undef ZEPHRIN_FORWARDER

} // extern "C"
