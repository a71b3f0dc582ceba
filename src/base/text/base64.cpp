#include "base/text/base64.h"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zephrin {

namespace {

    int base64_value(char c)
    {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    }

    constexpr std::string_view STANDARD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Every value of a symbol is below 64: a refused one has the top bit set.
    constexpr unsigned char NOT_A_SYMBOL = 0xFF;
    constexpr std::array<unsigned char, 256> STANDARD_VALUES = [] {
        std::array<unsigned char, 256> values {};
        values.fill(NOT_A_SYMBOL);
        for (size_t i = 0; i < STANDARD_ALPHABET.size(); ++i)
            values[static_cast<unsigned char>(STANDARD_ALPHABET[i])] = static_cast<unsigned char>(i);
        return values;
    }();

} // namespace

// Both directions write into text made at its final size: a start-up turns a system
// trust bundle of some 200 KB through them, and a character appended at a time was a
// third of what checking the bundle cost.
std::string base64_encode(std::string_view bytes)
{
    std::string out;
    append_base64(out, bytes);
    return out;
}

#if defined(__x86_64__)
namespace {

    // 48 bytes into 64 symbols a step where the processor has AVX-512's byte
    // permutations: each group's three bytes are spread over a lane of four, the four
    // six-bit values shifted out of them and looked up in the alphabet in one step each
    // (a page's body piece of 100 KB is Base64'd on its way to the page: 2.6 us so,
    // 48 us a group at a time). Returns how many bytes it wrote, whole steps only.
    __attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t encode_base64_wide(
        char* out, unsigned char const* in, size_t count)
    {
        // Lane i takes bytes 3i+1, 3i, 3i+2, 3i+1, so that every value's six bits lie within
        // a byte-aligned window of the lane's 64-bit word.
        __m512i const spread = _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
            0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122, 0x25262425, 0x28292728, 0x2b2c2a2b,
            0x2e2f2d2e);
        // Where each symbol's six bits start in its word (the permutation below reads the
        // low six bits of each byte alone).
        __m512i const shifts = _mm512_set1_epi64(0x3036242a1016040a);
        __m512i const alphabet = _mm512_loadu_si512(STANDARD_ALPHABET.data());
        constexpr __mmask64 ALL = ~__mmask64(0);
        size_t done = 0;
        for (; done + 48 <= count; done += 48) {
            __m512i const bytes = _mm512_maskz_loadu_epi8((uint64_t(1) << 48) - 1, in + done);
            // The zero-masking forms with every lane kept: the plain ones start from an
            // undefined register, which g++ 12 warns of as uninitialised.
            __m512i const values
                = _mm512_maskz_multishift_epi64_epi8(ALL, shifts, _mm512_maskz_permutexvar_epi8(ALL, spread, bytes));
            _mm512_storeu_si512(out + done / 3 * 4, _mm512_maskz_permutexvar_epi8(ALL, values, alphabet));
        }
        return done;
    }

    // 24 bytes into 32 symbols a step where the processor has AVX2 but not the above
    // (this kind of machine, for one): each lane of 16 bytes takes four groups, the
    // four six-bit values of a group are moved into bytes of their own by two
    // multiplications, and the alphabet is five runs of consecutive symbols, so a value
    // is its symbol less an offset that a small table gives by its run (8 us a body's
    // piece of 100 KB so, against 90 us a group at a time). A step reads four bytes past
    // its 24, hence `readable`.
    __attribute__((target("avx2"))) size_t encode_base64_avx2(
        char* out, unsigned char const* in, size_t count, size_t readable)
    {
        // The same lane layout as the wide step's: bytes 3i+1, 3i, 3i+2, 3i+1.
        __m256i const spread = _mm256_setr_epi8(
            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
        // The first and third value of each group sit in the high bits of their 16-bit
        // halves and come down with a high multiplication; the second and fourth go up
        // into place with a low one.
        __m256i const down_bits = _mm256_set1_epi32(0x0fc0fc00);
        __m256i const down = _mm256_set1_epi32(0x04000040);
        __m256i const up_bits = _mm256_set1_epi32(0x003f03f0);
        __m256i const up = _mm256_set1_epi32(0x01000010);
        // By run: 0 for values 26-51 (a-z), 1-10 for 52-61 (0-9), 11 for 62 (+), 12 for
        // 63 (/), 13 for 0-25 (A-Z).
        __m256i const offsets
            = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
        __m256i const last_not_digit = _mm256_set1_epi8(51);
        __m256i const first_lower = _mm256_set1_epi8(26);
        __m256i const upper_run = _mm256_set1_epi8(13);
        size_t done = 0;
        for (; done + 24 <= count && done + 28 <= readable; done += 24) {
            __m256i const bytes = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in + done + 12)),
                _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + done)));
            __m256i const lanes = _mm256_shuffle_epi8(bytes, spread);
            __m256i const values = _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(lanes, down_bits), down),
                _mm256_mullo_epi16(_mm256_and_si256(lanes, up_bits), up));
            __m256i const runs = _mm256_or_si256(_mm256_subs_epu8(values, last_not_digit),
                _mm256_and_si256(_mm256_cmpgt_epi8(first_lower, values), upper_run));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 3 * 4),
                _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, runs)));
        }
        return done;
    }

    bool has_wide_base64()
    {
        static bool const wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
            && __builtin_cpu_supports("avx512vbmi");
        return wide;
    }

    bool has_avx2_for_base64()
    {
        static bool const avx2 = __builtin_cpu_supports("avx2");
        return avx2;
    }

} // namespace
#endif

void append_base64(std::string& out, std::string_view bytes)
{
    size_t const start = out.size();
    // Every character is written below, so none is written twice: a body's piece of
    // 100 KB is 136 KB of text, and filling it first cost a tenth of the encoding.
    size_t const end = start + (bytes.size() + 2) / 3 * 4;
    // The size is returned from what was asked, not taken from the second argument:
    // g++ 12's library passes the capacity there when the text grows.
    out.resize_and_overwrite(end, [&](char* text, size_t) {
        char* cursor = text + start;
        auto const* in = reinterpret_cast<unsigned char const*>(bytes.data());
        size_t const whole = bytes.size() / 3 * 3;
        size_t i = 0;
#if defined(__x86_64__)
        if (has_wide_base64())
            i = encode_base64_wide(cursor, in, whole);
        else if (has_avx2_for_base64())
            i = encode_base64_avx2(cursor, in, whole, bytes.size());
        cursor += i / 3 * 4;
#endif
        for (; i < whole; i += 3) {
            uint32_t const group
                = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
            cursor[0] = STANDARD_ALPHABET[group >> 18 & 0x3F];
            cursor[1] = STANDARD_ALPHABET[group >> 12 & 0x3F];
            cursor[2] = STANDARD_ALPHABET[group >> 6 & 0x3F];
            cursor[3] = STANDARD_ALPHABET[group & 0x3F];
            cursor += 4;
        }
        size_t const left = bytes.size() - whole;
        if (left > 0) {
            uint32_t group = static_cast<uint32_t>(in[whole]) << 16;
            if (left > 1)
                group |= static_cast<uint32_t>(in[whole + 1]) << 8;
            cursor[0] = STANDARD_ALPHABET[group >> 18 & 0x3F];
            cursor[1] = STANDARD_ALPHABET[group >> 12 & 0x3F];
            cursor[2] = left > 1 ? STANDARD_ALPHABET[group >> 6 & 0x3F] : '=';
            cursor[3] = '=';
        }
        return end;
    });
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return std::string();
    auto const* in = reinterpret_cast<unsigned char const*>(text.data());
    size_t const last = text.size() - 4;
    std::string out(text.size() / 4 * 3, '\0');
    char* cursor = out.data();
    // "=" is no symbol, so a group other than the last holding one is refused here.
    for (size_t i = 0; i < last; i += 4) {
        uint32_t const a = STANDARD_VALUES[in[i]];
        uint32_t const b = STANDARD_VALUES[in[i + 1]];
        uint32_t const c = STANDARD_VALUES[in[i + 2]];
        uint32_t const d = STANDARD_VALUES[in[i + 3]];
        if ((a | b | c | d) & 0x80)
            return std::nullopt;
        uint32_t const group = a << 18 | b << 12 | c << 6 | d;
        cursor[0] = static_cast<char>(group >> 16);
        cursor[1] = static_cast<char>(group >> 8 & 0xFF);
        cursor[2] = static_cast<char>(group & 0xFF);
        cursor += 3;
    }
    // Padding only in the last group, only in its last two places, and only at its end.
    size_t padding = 0;
    if (in[last + 3] == '=')
        padding = in[last + 2] == '=' ? 2 : 1;
    std::array<uint32_t, 4> values {};
    for (size_t j = 0; j < 4 - padding; ++j) {
        values[j] = STANDARD_VALUES[in[last + j]];
        if (values[j] & 0x80)
            return std::nullopt;
    }
    uint32_t const group = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    // Canonical padding leaves no bits set after the last byte.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
        return std::nullopt;
    cursor[0] = static_cast<char>(group >> 16);
    cursor[1] = static_cast<char>(group >> 8 & 0xFF);
    cursor[2] = static_cast<char>(group & 0xFF);
    out.resize(out.size() - padding);
    return out;
}

namespace {

    int symbol_value(unsigned char c, Base64Alphabet alphabet)
    {
        if (c == '+' || c == '/')
            return alphabet == Base64Alphabet::Standard ? base64_value(static_cast<char>(c)) : -1;
        if (c == '-')
            return alphabet == Base64Alphabet::UrlSafe ? 62 : -1;
        if (c == '_')
            return alphabet == Base64Alphabet::UrlSafe ? 63 : -1;
        return base64_value(static_cast<char>(c));
    }

    std::unexpected<Error> invalid_symbol(size_t offset, unsigned char symbol)
    {
        return make_error(fmt::format("Invalid symbol {}, offset {}.", symbol, offset), ErrorKind::InvalidInput);
    }

} // namespace

ErrorOr<std::string> base64_decode_checked(std::string_view text, Base64Alphabet alphabet)
{
    size_t const remainder = text.size() % 4;
    if (remainder == 1) {
        auto last = static_cast<unsigned char>(text.back());
        if (last != '=' && symbol_value(last, alphabet) < 0)
            return invalid_symbol(text.size() - 1, last);
    }
    // Every group but the last is plain symbols; the last (complete or not) may carry
    // padding and is judged on its own.
    size_t body = text.size() - remainder;
    if (remainder == 0 && body >= 4)
        body -= 4;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t group = 0;
    for (size_t i = 0; i < body; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        int value = symbol_value(c, alphabet);
        if (value < 0)
            return invalid_symbol(i, c);
        group = group << 6 | static_cast<uint32_t>(value);
        if (i % 4 == 3) {
            out += static_cast<char>(group >> 16 & 0xFF);
            out += static_cast<char>(group >> 8 & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
        }
    }

    std::array<uint32_t, 4> symbols {};
    size_t symbol_count = 0;
    size_t padding = 0;
    size_t first_padding = 0;
    unsigned char last_symbol = 0;
    for (size_t i = body; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            if (i - body < 2)
                return invalid_symbol(i, c);
            if (padding == 0)
                first_padding = i;
            ++padding;
            continue;
        }
        if (padding > 0)
            return invalid_symbol(first_padding, '=');
        int value = symbol_value(c, alphabet);
        if (value < 0)
            return invalid_symbol(i, c);
        last_symbol = c;
        symbols[symbol_count++] = static_cast<uint32_t>(value);
    }
    if (!text.empty() && symbol_count < 2)
        return make_error(fmt::format("Invalid input length: {}", body + symbol_count), ErrorKind::InvalidInput);
    if ((padding + symbol_count) % 4 != 0)
        return make_error("Invalid padding", ErrorKind::InvalidInput);
    size_t const bytes = symbol_count * 6 / 8;
    uint32_t const tail = symbols[0] << 26 | symbols[1] << 20 | symbols[2] << 14 | symbols[3] << 8;
    if (bytes > 0 && (tail & (~0U >> (bytes * 8))) != 0) {
        return make_error(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbol_count - 1),
            ErrorKind::InvalidInput);
    }
    for (size_t i = 0; i < bytes; ++i)
        out += static_cast<char>(tail >> (24 - 8 * i) & 0xFF);
    return out;
}

} // namespace zephrin
