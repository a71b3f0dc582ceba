#include "base/json/json_text.h"

#include "base/error.h"
#include "base/text/unicode.h"

#include <fmt/format.h>
#if defined(__x86_64__)
// g++ 12 takes the undefined vectors these intrinsics start from for values read before
// they are set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>

namespace zephrin::json {

namespace {

    constexpr char HEX_DIGITS[] = "0123456789abcdef";

    // The shortest decimal digits of a finite, non-zero magnitude and the position of the
    // decimal point: value = 0.DIGITS x 10^point.
    struct ShortestDecimal {
        char digits[32];
        int length { 0 };
        int point { 0 };
    };

    ShortestDecimal shortest_decimal(double magnitude)
    {
        char buffer[64];
        auto result = std::to_chars(buffer, buffer + sizeof(buffer), magnitude, std::chars_format::scientific);
        ShortestDecimal decimal;
        char const* p = buffer;
        for (; p < result.ptr && *p != 'e'; ++p) {
            if (*p >= '0' && *p <= '9')
                decimal.digits[decimal.length++] = *p;
        }
        int exponent = 0;
        std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), result.ptr, exponent);
        // Scientific form d.ddd x 10^e puts the point one place after the first digit.
        decimal.point = exponent + 1;
        while (decimal.length > 1 && decimal.digits[decimal.length - 1] == '0')
            --decimal.length;
        return decimal;
    }

    void append_zeros(std::string& out, int count)
    {
        if (count > 0)
            out.append(static_cast<size_t>(count), '0');
    }

    void append_u128(std::string& out, unsigned __int128 value)
    {
        char buffer[40];
        char* end = buffer + sizeof(buffer);
        char* p = end;
        do {
            *--p = static_cast<char>('0' + static_cast<int>(value % 10));
            value /= 10;
        } while (value != 0);
        out.append(p, end);
    }

} // namespace

std::string format_double(double value)
{
    if (!std::isfinite(value))
        return "null";
    std::string out;
    if (std::signbit(value))
        out.push_back('-');
    double magnitude = std::fabs(value);
    if (magnitude == 0) {
        out.append("0.0");
        return out;
    }
    auto d = shortest_decimal(magnitude);
    std::string_view digits(d.digits, static_cast<size_t>(d.length));
    int k = d.point - d.length; // the exponent of the last digit
    if (k >= 0 && d.point <= 16) {
        out.append(digits);
        append_zeros(out, k);
        out.append(".0");
    } else if (d.point > 0 && d.point <= 16) {
        out.append(digits.substr(0, static_cast<size_t>(d.point)));
        out.push_back('.');
        out.append(digits.substr(static_cast<size_t>(d.point)));
    } else if (d.point > -5 && d.point <= 0) {
        out.append("0.");
        append_zeros(out, -d.point);
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits.substr(1));
        }
        out.push_back('e');
        out.append(std::to_string(d.point - 1));
    }
    return out;
}

std::string format_double_plain(double value)
{
    if (std::isnan(value))
        return "NaN";
    std::string out;
    if (std::signbit(value))
        out.push_back('-');
    if (std::isinf(value)) {
        out.append("inf");
        return out;
    }
    double magnitude = std::fabs(value);
    if (magnitude == 0) {
        out.push_back('0');
        return out;
    }
    auto d = shortest_decimal(magnitude);
    std::string_view digits(d.digits, static_cast<size_t>(d.length));
    if (d.point <= 0) {
        out.append("0.");
        append_zeros(out, -d.point);
        out.append(digits);
    } else if (d.point >= d.length) {
        out.append(digits);
        append_zeros(out, d.point - d.length);
    } else {
        out.append(digits.substr(0, static_cast<size_t>(d.point)));
        out.push_back('.');
        out.append(digits.substr(static_cast<size_t>(d.point)));
    }
    return out;
}

namespace {

    // Each byte's digits and comma, padded to four characters, and how many of them count,
    // in one word: one load and one copy of four bytes a byte instead of a division and a
    // push per digit. Kept in one word rather than two tables, which took a second load
    // a byte and ran at half the speed.
    struct ByteNumberTable {
        uint64_t entry[256];
        constexpr ByteNumberTable()
            : entry {}
        {
            for (unsigned value = 0; value < 256; ++value) {
                std::array<char, 4> digits {};
                uint64_t count = 0;
                if (value >= 100)
                    digits[count++] = static_cast<char>('0' + value / 100);
                if (value >= 10)
                    digits[count++] = static_cast<char>('0' + value / 10 % 10);
                digits[count++] = static_cast<char>('0' + value % 10);
                digits[count++] = ',';
                // The characters in memory order, whatever the byte order of a word.
                entry[value] = std::bit_cast<uint32_t>(digits) | count << 32;
            }
        }
    };
    constexpr ByteNumberTable BYTE_NUMBERS;

} // namespace

namespace {

    // Bytes from `at` on, a word a byte; returns where the text ends.
    char* write_byte_numbers(char* at, unsigned char const* bytes, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            uint64_t const entry = BYTE_NUMBERS.entry[bytes[i]];
            auto const text = static_cast<uint32_t>(entry);
            std::memcpy(at, &text, 4);
            at += entry >> 32;
        }
        return at;
    }

#if defined(__x86_64__)
    // Sixteen bytes a step where the processor has AVX-512's byte compression: each byte's
    // three digits and comma are worked out in a lane of four characters, and the
    // leading zeros are squeezed out by one compression of the 64 characters (twice the
    // speed of the word a byte; a body's piece of 100 KB took 45 us that way). A step
    // writes 64 characters at most, four a byte, within the room the caller made.
    // Returns how many bytes it wrote, the rest left for the word a byte.
    // The tens and units digits of 0 to 99 as characters, for a byte permutation that
    // looks 64 values up at once.
    struct DigitTables {
        alignas(64) std::array<char, 128> tens {};
        alignas(64) std::array<char, 128> units {};
        constexpr DigitTables()
        {
            for (size_t value = 0; value < 100; ++value) {
                tens[value] = static_cast<char>('0' + value / 10);
                units[value] = static_cast<char>('0' + value % 10);
            }
        }
    };
    constexpr DigitTables DIGITS;

    // Sixty-four bytes a step where the processor also has AVX-512's byte permutations
    // (VBMI): the hundreds come from two comparisons, the tens and units of the rest
    // from two table look-ups of 64 values each, and the four characters of each byte
    // are interleaved into lanes and compressed as below, sixteen bytes at a time. The
    // multiplications of the sixteen-byte step took most of its time (100 KB: 22.5 us,
    // against 10 us this way). Returns how many bytes it wrote.
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt"))) size_t write_byte_numbers_by_table(
        char*& at, unsigned char const* bytes, size_t count)
    {
        __m512i const tens_low = _mm512_load_si512(DIGITS.tens.data());
        __m512i const tens_high = _mm512_load_si512(DIGITS.tens.data() + 64);
        __m512i const units_low = _mm512_load_si512(DIGITS.units.data());
        __m512i const units_high = _mm512_load_si512(DIGITS.units.data() + 64);
        __m512i const hundred = _mm512_set1_epi8(100);
        __m512i const one = _mm512_set1_epi8(1);
        __m512i const comma = _mm512_set1_epi8(',');
        size_t done = 0;
        for (; done + 64 <= count; done += 64) {
            __m512i const value = _mm512_loadu_si512(bytes + done);
            __mmask64 const from_100 = _mm512_cmpge_epu8_mask(value, hundred);
            __mmask64 const from_200 = _mm512_cmpge_epu8_mask(value, _mm512_set1_epi8(static_cast<char>(200)));
            __mmask64 const from_10 = _mm512_cmpge_epu8_mask(value, _mm512_set1_epi8(10));
            __m512i rest = _mm512_mask_sub_epi8(value, from_100, value, hundred);
            rest = _mm512_mask_sub_epi8(rest, from_200, rest, hundred);
            __m512i hundreds = _mm512_mask_add_epi8(_mm512_set1_epi8('0'), from_100, _mm512_set1_epi8('0'), one);
            hundreds = _mm512_mask_add_epi8(hundreds, from_200, hundreds, one);
            __m512i const tens = _mm512_permutex2var_epi8(tens_low, rest, tens_high);
            __m512i const units = _mm512_permutex2var_epi8(units_low, rest, units_high);
            // Within each 128-bit lane, quads of (hundreds, tens, units, comma): quads[j]
            // holds, in lane l, the bytes 16 l + 4 j to 16 l + 4 j + 3.
            __m512i const hundreds_tens_low = _mm512_unpacklo_epi8(hundreds, tens);
            __m512i const hundreds_tens_high = _mm512_unpackhi_epi8(hundreds, tens);
            __m512i const units_comma_low = _mm512_unpacklo_epi8(units, comma);
            __m512i const units_comma_high = _mm512_unpackhi_epi8(units, comma);
            __m512i const quads0 = _mm512_unpacklo_epi16(hundreds_tens_low, units_comma_low);
            __m512i const quads1 = _mm512_unpackhi_epi16(hundreds_tens_low, units_comma_low);
            __m512i const quads2 = _mm512_unpacklo_epi16(hundreds_tens_high, units_comma_high);
            __m512i const quads3 = _mm512_unpackhi_epi16(hundreds_tens_high, units_comma_high);
            // The 4 x 4 lanes transposed: the characters of bytes 16 k to 16 k + 15 in order.
            __m512i const low01 = _mm512_shuffle_i64x2(quads0, quads1, 0x44);
            __m512i const high01 = _mm512_shuffle_i64x2(quads0, quads1, 0xEE);
            __m512i const low23 = _mm512_shuffle_i64x2(quads2, quads3, 0x44);
            __m512i const high23 = _mm512_shuffle_i64x2(quads2, quads3, 0xEE);
            __m512i const lanes[4] = {
                _mm512_shuffle_i64x2(low01, low23, 0x88),
                _mm512_shuffle_i64x2(low01, low23, 0xDD),
                _mm512_shuffle_i64x2(high01, high23, 0x88),
                _mm512_shuffle_i64x2(high01, high23, 0xDD),
            };
            for (int k = 0; k < 4; ++k) {
                uint64_t const keep = _pdep_u64((from_100 >> (16 * k)) & 0xFFFF, 0x1111111111111111ull)
                    | _pdep_u64((from_10 >> (16 * k)) & 0xFFFF, 0x2222222222222222ull) | 0xCCCCCCCCCCCCCCCCull;
                _mm512_storeu_si512(at, _mm512_maskz_compress_epi8(keep, lanes[k]));
                at += _mm_popcnt_u64(keep);
            }
        }
        return done;
    }

    __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi2,popcnt"))) size_t write_byte_numbers_wide(
        char*& at, unsigned char const* bytes, size_t count, bool has_vbmi)
    {
        __m512i const hundred = _mm512_set1_epi32(100);
        __m512i const ten = _mm512_set1_epi32(10);
        // b / 100 is (b * 41) >> 12 and r / 10 is (r * 205) >> 11 for these ranges.
        __m512i const by_hundred = _mm512_set1_epi32(41);
        __m512i const by_ten = _mm512_set1_epi32(205);
        // '0', '0', '0', ',' in memory order.
        __m512i const zeros_and_comma = _mm512_set1_epi32(0x2C303030);
        size_t done = 0;
        if (has_vbmi)
            done = write_byte_numbers_by_table(at, bytes, count);
        for (; done + 16 <= count; done += 16) {
            __m512i const value = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + done)));
            __m512i const hundreds = _mm512_srli_epi32(_mm512_mullo_epi32(value, by_hundred), 12);
            __m512i const rest = _mm512_sub_epi32(value, _mm512_mullo_epi32(hundreds, hundred));
            __m512i const tens = _mm512_srli_epi32(_mm512_mullo_epi32(rest, by_ten), 11);
            __m512i const units = _mm512_sub_epi32(rest, _mm512_mullo_epi32(tens, ten));
            __m512i const lanes = _mm512_add_epi32(
                _mm512_or_si512(_mm512_or_si512(hundreds, _mm512_slli_epi32(tens, 8)), _mm512_slli_epi32(units, 16)),
                zeros_and_comma);
            // Of each lane's four characters: the hundreds from 100 on, the tens from 10 on,
            // the units and the comma always.
            uint64_t const keep = _pdep_u64(_mm512_cmpge_epu32_mask(value, hundred), 0x1111111111111111ull)
                | _pdep_u64(_mm512_cmpge_epu32_mask(value, ten), 0x2222222222222222ull) | 0xCCCCCCCCCCCCCCCCull;
            _mm512_storeu_si512(at, _mm512_maskz_compress_epi8(keep, lanes));
            at += _mm_popcnt_u64(keep);
        }
        return done;
    }

    // For a lane of four bytes, keyed by which of them are 10 or more (low four bits)
    // and which 100 or more (high four): the lane's characters to keep, in order, and how
    // many they are.
    struct LaneSqueeze {
        std::array<std::array<char, 16>, 256> order {};
        std::array<uint8_t, 256> kept {};
        constexpr LaneSqueeze()
        {
            for (unsigned key = 0; key < 256; ++key) {
                uint8_t count = 0;
                for (unsigned byte = 0; byte < 4; ++byte) {
                    bool const tens = key >> byte & 1;
                    bool const hundreds = key >> (byte + 4) & 1;
                    if (hundreds)
                        order[key][count++] = static_cast<char>(4 * byte);
                    if (tens || hundreds)
                        order[key][count++] = static_cast<char>(4 * byte + 1);
                    order[key][count++] = static_cast<char>(4 * byte + 2);
                    order[key][count++] = static_cast<char>(4 * byte + 3);
                }
                kept[key] = count;
                for (unsigned rest = count; rest < 16; ++rest)
                    order[key][rest] = static_cast<char>(0x80);
            }
        }
    };
    constexpr LaneSqueeze LANE_SQUEEZE;

    // A lane of four bytes' characters at `at`, without their leading zeros.
    __attribute__((target("avx2"))) inline void squeeze_lane(char*& at, __m128i lanes, unsigned key)
    {
        __m128i const order = _mm_loadu_si128(reinterpret_cast<__m128i const*>(LANE_SQUEEZE.order[key].data()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_shuffle_epi8(lanes, order));
        at += LANE_SQUEEZE.kept[key];
    }

    // Sixteen bytes a step where the processor has AVX2 but not AVX-512 (this kind of
    // machine, for one): the digits worked out in 16-bit lanes, interleaved into the same
    // lanes of four characters as the wide step, and the leading zeros squeezed out of
    // each group of four by a byte shuffle from a table, as AVX2 has no compression
    // (100 KB: 60-72 us, against 80-110 us a word a byte). A step writes 64 characters at
    // most, four a byte, within the room the caller made. Returns how many bytes it wrote.
    __attribute__((target("avx2"))) size_t write_byte_numbers_avx2(char*& at, unsigned char const* bytes, size_t count)
    {
        __m256i const hundred = _mm256_set1_epi16(100);
        __m256i const ten = _mm256_set1_epi16(10);
        __m256i const by_hundred = _mm256_set1_epi16(41);
        __m256i const by_ten = _mm256_set1_epi16(205);
        // '0', '0' and '0', ',' in memory order.
        __m256i const zeros = _mm256_set1_epi16(0x3030);
        __m256i const zero_and_comma = _mm256_set1_epi16(0x2C30);
        __m256i const nine = _mm256_set1_epi16(9);
        __m256i const ninety_nine = _mm256_set1_epi16(99);
        size_t done = 0;
        for (; done + 16 <= count; done += 16) {
            __m256i const value = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + done)));
            __m256i const hundreds = _mm256_srli_epi16(_mm256_mullo_epi16(value, by_hundred), 12);
            __m256i const rest = _mm256_sub_epi16(value, _mm256_mullo_epi16(hundreds, hundred));
            __m256i const tens = _mm256_srli_epi16(_mm256_mullo_epi16(rest, by_ten), 11);
            __m256i const units = _mm256_sub_epi16(rest, _mm256_mullo_epi16(tens, ten));
            __m256i const front = _mm256_add_epi16(_mm256_or_si256(hundreds, _mm256_slli_epi16(tens, 8)), zeros);
            __m256i const back = _mm256_add_epi16(units, zero_and_comma);
            // Bytes 0-3 and 8-11, then 4-7 and 12-15, four characters each.
            __m256i const first = _mm256_unpacklo_epi16(front, back);
            __m256i const second = _mm256_unpackhi_epi16(front, back);
            // Per half: which of its eight bytes reach 10 (low byte), which 100 (high).
            auto const reach = static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_packs_epi16(_mm256_cmpgt_epi16(value, nine), _mm256_cmpgt_epi16(value, ninety_nine))));
            auto key = [reach](unsigned from) { return (reach >> from & 0xF) | (reach >> (from + 8) & 0xF) << 4; };
            squeeze_lane(at, _mm256_castsi256_si128(first), key(0));
            squeeze_lane(at, _mm256_castsi256_si128(second), key(4));
            squeeze_lane(at, _mm256_extracti128_si256(first, 1), key(16));
            squeeze_lane(at, _mm256_extracti128_si256(second, 1), key(20));
        }
        return done;
    }

    bool has_avx2_for_byte_numbers()
    {
        static bool const avx2 = __builtin_cpu_supports("avx2");
        return avx2;
    }

    bool has_wide_byte_numbers()
    {
        static bool const wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
            && __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
        return wide;
    }

    bool has_byte_permutations()
    {
        static bool const vbmi = __builtin_cpu_supports("avx512vbmi");
        return vbmi;
    }
#endif

} // namespace

void append_byte_numbers(std::string& out, std::string_view bytes)
{
    size_t const start = out.size();
    // Every byte writes four characters and keeps as many as its number needs; the next
    // byte's copy overwrites the rest.
    out.resize_and_overwrite(start + 4 * bytes.size(), [&](char* data, size_t) {
        char* at = data + start;
        auto const* next = reinterpret_cast<unsigned char const*>(bytes.data());
        size_t left = bytes.size();
#if defined(__x86_64__)
        if (has_wide_byte_numbers()) {
            size_t const done = write_byte_numbers_wide(at, next, left, has_byte_permutations());
            next += done;
            left -= done;
        } else if (has_avx2_for_byte_numbers()) {
            size_t const done = write_byte_numbers_avx2(at, next, left);
            next += done;
            left -= done;
        }
#endif
        at = write_byte_numbers(at, next, left);
        return static_cast<size_t>(at - data);
    });
}

void append_quoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    size_t at = 0;
    size_t run = 0; // start of the pending run of bytes copied as they are
    auto flush = [&] { out.append(text.substr(run, at - run)); };
    while (at < text.size()) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x80) {
            ++at;
            continue;
        }
        if (byte >= 0x80) {
            auto step = unicode::utf8_step(text.substr(at));
            if (step.valid) {
                at += step.length;
                continue;
            }
            // One replacement per maximal ill-formed subpart, as the lossy decoder does.
            flush();
            out.append("\xEF\xBF\xBD");
            at += step.length;
            run = at;
            continue;
        }
        flush();
        switch (byte) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            out.append("\\u00");
            out.push_back(HEX_DIGITS[byte >> 4]);
            out.push_back(HEX_DIGITS[byte & 0xF]);
        }
        ++at;
        run = at;
    }
    flush();
    out.push_back('"');
}

TextSink::TextSink(Layout layout)
    : m_layout(layout)
{
    m_out.reserve(256);
}

void TextSink::newline_and_indent(size_t level)
{
    m_out.push_back('\n');
    m_out.append(level * 2, ' ');
}

void TextSink::before_value()
{
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_has_element.empty())
        return;
    if (m_has_element.back())
        m_out.push_back(',');
    m_has_element.back() = true;
    if (m_layout == Layout::Pretty)
        newline_and_indent(m_has_element.size());
}

// The sinks' parts go whole into the tokens that use them, so that a token stays one
// call, as fast as when each writer spelled out its own.
[[gnu::always_inline]] inline void TextSink::add_key(std::string_view name)
{
    VERIFY(!m_has_element.empty() && !m_after_key);
    if (m_has_element.back())
        m_out.push_back(',');
    m_has_element.back() = true;
    if (m_layout == Layout::Pretty)
        newline_and_indent(m_has_element.size());
    append_quoted(m_out, name);
    m_out.append(m_layout == Layout::Pretty ? ": " : ":");
    m_after_key = true;
}

template<Container C> [[gnu::always_inline]] inline void TextSink::open()
{
    before_value();
    m_out.push_back(C == Container::Object ? '{' : '[');
    m_has_element.push_back(false);
}

template<Container C> [[gnu::always_inline]] inline void TextSink::close()
{
    if constexpr (C == Container::Object) {
        VERIFY(!m_has_element.empty() && !m_after_key);
    } else {
        VERIFY(!m_has_element.empty());
    }
    bool had = m_has_element.back();
    m_has_element.pop_back();
    if (had && m_layout == Layout::Pretty)
        newline_and_indent(m_has_element.size());
    m_out.push_back(C == Container::Object ? '}' : ']');
}

template<typename Scalar> [[gnu::always_inline]] inline void TextSink::put(Scalar value)
{
    before_value();
    if constexpr (std::is_same_v<Scalar, std::nullptr_t>) {
        m_out.append("null");
    } else if constexpr (std::is_same_v<Scalar, bool>) {
        m_out.append(value ? "true" : "false");
    } else if constexpr (std::is_same_v<Scalar, std::string_view>) {
        append_quoted(m_out, value);
    } else if constexpr (std::is_same_v<Scalar, unsigned __int128>) {
        append_u128(m_out, value);
    } else if constexpr (std::is_same_v<Scalar, double>) {
        m_out.append(format_double(value));
    } else {
        static_assert(std::is_same_v<Scalar, uint64_t> || std::is_same_v<Scalar, int64_t>);
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
        m_out.append(buffer, result.ptr);
    }
}

template<typename J> J& ValueSink<J>::place(J value)
{
    if (m_open.empty()) {
        m_root = std::move(value);
        return m_root;
    }
    J& container = *m_open.back();
    if (container.is_array()) {
        VERIFY(!m_after_key);
        container.push_back(std::move(value));
        return container.back();
    }
    VERIFY(m_after_key);
    m_after_key = false;
    // As a reader of the text does: a key given twice keeps its first place and takes
    // the later value.
    J& member = container[m_key];
    member = std::move(value);
    return member;
}

template<typename J> template<Container C> [[gnu::always_inline]] inline void ValueSink<J>::open()
{
    m_open.push_back(&place(C == Container::Object ? J::object() : J::array()));
}

template<typename J> template<Container C> [[gnu::always_inline]] inline void ValueSink<J>::close()
{
    if constexpr (C == Container::Object) {
        VERIFY(!m_open.empty() && m_open.back()->is_object() && !m_after_key);
    } else {
        VERIFY(!m_open.empty() && m_open.back()->is_array());
    }
    m_open.pop_back();
}

template<typename J> [[gnu::always_inline]] inline void ValueSink<J>::add_key(std::string_view name)
{
    VERIFY(!m_open.empty() && m_open.back()->is_object() && !m_after_key);
    m_key = unicode::is_valid_utf8(name) ? std::string(name) : unicode::decode_utf8_lossy(name);
    m_after_key = true;
}

template<typename J> template<typename Scalar> [[gnu::always_inline]] inline void ValueSink<J>::put(Scalar value)
{
    if constexpr (std::is_same_v<Scalar, std::string_view>) {
        place(J(unicode::is_valid_utf8(value) ? std::string(value) : unicode::decode_utf8_lossy(value)));
    } else if constexpr (std::is_same_v<Scalar, unsigned __int128>) {
        // Past 64 bits a reader's integer ends and its nearest double stands in.
        if (value <= std::numeric_limits<uint64_t>::max())
            place(J(static_cast<uint64_t>(value)));
        else
            place(J(static_cast<double>(value)));
    } else if constexpr (std::is_same_v<Scalar, int64_t>) {
        if (value >= 0)
            place(J(static_cast<uint64_t>(value)));
        else
            place(J(value));
    } else if constexpr (std::is_same_v<Scalar, double>) {
        if (std::isfinite(value))
            place(J(value));
        else
            place(J(nullptr));
    } else {
        place(J(value));
    }
}

namespace {

    // One generic value as tokens, objects with their keys in the order the value holds
    // them; the same walk for the text writer and the value writer.
    template<typename Writer, typename J> void write_generic_tokens(Writer& writer, J const& value)
    {
        switch (value.type()) {
        case nlohmann::json::value_t::object:
            writer.begin_object();
            for (auto it = value.begin(); it != value.end(); ++it) {
                writer.key(it.key());
                write_generic_tokens(writer, it.value());
            }
            writer.end_object();
            return;
        case nlohmann::json::value_t::array:
            writer.begin_array();
            for (auto const& element : value)
                write_generic_tokens(writer, element);
            writer.end_array();
            return;
        case nlohmann::json::value_t::string:
            writer.string(value.template get_ref<std::string const&>());
            return;
        case nlohmann::json::value_t::boolean:
            writer.boolean(value.template get<bool>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            writer.unsigned_integer(value.template get<uint64_t>());
            return;
        case nlohmann::json::value_t::number_integer:
            writer.signed_integer(value.template get<int64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            writer.floating(value.template get<double>());
            return;
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            writer.null();
            return;
        }
    }

} // namespace

template<typename Sink> void TokenWriter<Sink>::begin_object() { this->template open<Container::Object>(); }
template<typename Sink> void TokenWriter<Sink>::end_object() { this->template close<Container::Object>(); }
template<typename Sink> void TokenWriter<Sink>::begin_array() { this->template open<Container::Array>(); }
template<typename Sink> void TokenWriter<Sink>::end_array() { this->template close<Container::Array>(); }
template<typename Sink> void TokenWriter<Sink>::key(std::string_view name) { this->add_key(name); }

template<typename Sink> void TokenWriter<Sink>::null() { this->put(nullptr); }
template<typename Sink> void TokenWriter<Sink>::boolean(bool value) { this->put(value); }
template<typename Sink> void TokenWriter<Sink>::string(std::string_view value) { this->put(value); }
template<typename Sink> void TokenWriter<Sink>::unsigned_integer(uint64_t value) { this->put(value); }
template<typename Sink> void TokenWriter<Sink>::unsigned_integer(unsigned __int128 value) { this->put(value); }
template<typename Sink> void TokenWriter<Sink>::signed_integer(int64_t value) { this->put(value); }
template<typename Sink> void TokenWriter<Sink>::floating(double value) { this->put(value); }
template<typename Sink> void TokenWriter<Sink>::value(Json const& value) { write_generic_tokens(*this, value); }
template<typename Sink> void TokenWriter<Sink>::value(OrderedJson const& value) { write_generic_tokens(*this, value); }

template class TokenWriter<TextSink>;
template class TokenWriter<ValueSink<Json>>;
template class TokenWriter<ValueSink<OrderedJson>>;

std::string escape_non_ascii(std::string_view json_text)
{
    std::string out;
    out.reserve(json_text.size());
    auto append_unit = [&](unsigned unit) {
        constexpr char HEX[] = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(HEX[(unit >> shift) & 0xF]);
    };
    size_t at = 0;
    while (at < json_text.size()) {
        auto byte = static_cast<unsigned char>(json_text[at]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            ++at;
            continue;
        }
        auto step = unicode::utf8_step(json_text.substr(at));
        char32_t code_point = U'\uFFFD';
        if (step.valid) {
            // The lead byte's payload bits, then six bits from each continuation byte.
            code_point = byte & (0x7F >> step.length);
            for (size_t i = 1; i < step.length; ++i)
                code_point = (code_point << 6) | (static_cast<unsigned char>(json_text[at + i]) & 0x3F);
        }
        at += step.length;
        if (code_point > 0xFFFF) {
            code_point -= 0x10000;
            append_unit(0xD800 + (code_point >> 10));
            append_unit(0xDC00 + (code_point & 0x3FF));
        } else {
            append_unit(code_point);
        }
    }
    return out;
}

std::string to_text(Json const& value)
{
    JsonWriter writer;
    writer.value(value);
    return writer.take();
}

std::string to_text(OrderedJson const& value)
{
    JsonWriter writer;
    writer.value(value);
    return writer.take();
}

} // namespace zephrin::json

namespace zephrin {

std::string_view js_truncate_utf16(std::string_view text, uint64_t limit) { return unicode::utf16_prefix(text, limit); }

std::string_view js_tail_utf16(std::string_view text, uint64_t limit) { return unicode::utf16_suffix(text, limit); }

std::string js_iso_from(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
    auto seconds_part = floor<seconds>(since_epoch);
    auto millis = duration_cast<milliseconds>(since_epoch - seconds_part).count();
    std::time_t whole = static_cast<std::time_t>(seconds_part.count());
    std::tm utc {};
    gmtime_r(&whole, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return buffer;
}

std::string js_now_iso() { return js_iso_from(std::chrono::system_clock::now()); }

std::string rfc3339_utc(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
    auto seconds_part = floor<seconds>(since_epoch);
    auto fraction = (since_epoch - seconds_part).count();
    std::time_t whole = static_cast<std::time_t>(seconds_part.count());
    std::tm utc {};
    gmtime_r(&whole, &utc);
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
        utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (fraction != 0 && fraction % 1'000'000 == 0)
        text += fmt::format(".{:03}", fraction / 1'000'000);
    else if (fraction != 0 && fraction % 1'000 == 0)
        text += fmt::format(".{:06}", fraction / 1'000);
    else if (fraction != 0)
        text += fmt::format(".{:09}", fraction);
    return text + "+00:00";
}

namespace {

    void append_value_text(std::string& out, Json const& value)
    {
        switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:
            return;
        case Json::value_t::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::number_unsigned:
            out.append(std::to_string(value.get<uint64_t>()));
            return;
        case Json::value_t::number_integer:
            out.append(std::to_string(value.get<int64_t>()));
            return;
        case Json::value_t::number_float:
            out.append(json::format_double_plain(value.get<double>()));
            return;
        case Json::value_t::string:
            out.append(value.get_ref<std::string const&>());
            return;
        case Json::value_t::array: {
            bool first = true;
            for (auto const& element : value) {
                if (!first)
                    out.push_back(',');
                first = false;
                append_value_text(out, element);
            }
            return;
        }
        case Json::value_t::object:
            out.append("[object Object]");
            return;
        }
    }

} // namespace

std::string js_value_to_text(Json const* value)
{
    std::string out;
    if (value)
        append_value_text(out, *value);
    return out;
}

} // namespace zephrin
