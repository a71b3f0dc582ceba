#include "agent/provider/repetition.h"

#include "agent/text/text.h"
#include "base/error.h"
#include "base/text/unicode.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace zephrin::agent {

namespace {

    constexpr uint64_t WINDOW_UNITS = 24000;
    constexpr uint64_t CHECK_EVERY_UNITS = 32;
    constexpr size_t DETAIL_TOKENS = 24;
    constexpr uint64_t DETAIL_UNITS = 180;

    // Tokens are runs of [\p{L}\p{N}_] or single other characters that are not white
    // space; a token is a word when it holds a letter or a digit.
    enum class CharClass : uint8_t {
        Other,
        WhiteSpace,
        // In a run, but not a letter or digit: the underscore.
        Joiner,
        LetterOrDigit,
    };

    RE2 const& letter_or_digit_pattern()
    {
        static RE2 const re(R"([\p{L}\p{N}])");
        VERIFY(re.ok());
        return re;
    }

    // The classes of one block of 256 code points, asked of the patterns once per process
    // and block: a check walks every character of a 24000-unit window, far too often to
    // run a pattern per token.
    using ClassBlock = std::array<CharClass, 256>;
    constexpr size_t BLOCK_COUNT = 0x110000 / 256;
    std::array<std::atomic<ClassBlock const*>, BLOCK_COUNT> s_class_blocks {};

    ClassBlock classify_block(size_t block)
    {
        ClassBlock classes {};
        std::string encoded;
        for (size_t i = 0; i < 256; ++i) {
            auto code_point = static_cast<char32_t>(block * 256 + i);
            if (code_point >= 0xD800 && code_point <= 0xDFFF) {
                classes[i] = CharClass::Other;
                continue;
            }
            encoded.clear();
            unicode::append_utf8(encoded, code_point);
            if (RE2::FullMatch(encoded, letter_or_digit_pattern()))
                classes[i] = CharClass::LetterOrDigit;
            else if (code_point == U'_')
                classes[i] = CharClass::Joiner;
            else if (unicode::is_white_space(code_point))
                classes[i] = CharClass::WhiteSpace;
            else
                classes[i] = CharClass::Other;
        }
        return classes;
    }

    ClassBlock const& block_classes(size_t block)
    {
        auto& slot = s_class_blocks[block];
        ClassBlock const* classes = slot.load(std::memory_order_acquire);
        if (!classes) {
            // Two threads may classify the same block; one table wins, the other is
            // dropped. The tables live as long as the process.
            auto fresh = std::make_unique<ClassBlock>(classify_block(block));
            ClassBlock const* expected = nullptr;
            if (slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
                classes = fresh.release();
            else
                classes = expected;
        }
        return *classes;
    }

    CharClass class_of(char32_t code_point)
    {
        size_t block = code_point >> 8;
        if (block >= BLOCK_COUNT)
            return CharClass::Other;
        return block_classes(block)[code_point & 0xFF];
    }

    struct Character {
        CharClass kind;
        size_t length;
    };

    Character character_at(std::string_view text, size_t at, ClassBlock const& ascii)
    {
        auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80)
            return { ascii[lead], 1 };
        auto step = unicode::utf8_step(text.substr(at));
        if (!step.valid)
            return { CharClass::Other, step.length };
        return { class_of(step.code_point), step.length };
    }

    bool in_run(CharClass kind) { return kind == CharClass::LetterOrDigit || kind == CharClass::Joiner; }

    // A token's length and first bytes in one number: most unequal tokens differ there,
    // so the many comparisons of a check rarely reach the text.
    uint64_t quick_key(std::string_view token)
    {
        uint64_t key = std::min<uint64_t>(token.size(), 0xFF);
        for (size_t i = 0; i < std::min<size_t>(token.size(), 7); ++i)
            key |= static_cast<uint64_t>(static_cast<unsigned char>(token[i])) << (8 * (i + 1));
        return key;
    }

    struct Tokens {
        std::vector<std::string_view> texts;
        std::vector<uint64_t> keys;
        // words_before[i]: how many of the first i tokens are words.
        std::vector<uint32_t> words_before;
    };

    Tokens tokenize(std::string_view text)
    {
        ClassBlock const& ascii = block_classes(0);
        Tokens tokens;
        tokens.words_before.push_back(0);
        size_t at = 0;
        while (at < text.size()) {
            auto character = character_at(text, at, ascii);
            if (character.kind == CharClass::WhiteSpace) {
                at += character.length;
                continue;
            }
            size_t start = at;
            bool word = false;
            at += character.length;
            if (in_run(character.kind)) {
                word = character.kind == CharClass::LetterOrDigit;
                while (at < text.size()) {
                    auto next = character_at(text, at, ascii);
                    if (!in_run(next.kind))
                        break;
                    word = word || next.kind == CharClass::LetterOrDigit;
                    at += next.length;
                }
            }
            tokens.texts.push_back(text.substr(start, at - start));
            tokens.keys.push_back(quick_key(tokens.texts.back()));
            tokens.words_before.push_back(tokens.words_before.back() + (word ? 1 : 0));
        }
        return tokens;
    }

    struct Rule {
        size_t period;
        size_t copies;
    };

    std::vector<Rule> rules_for(size_t tokens)
    {
        std::vector<Rule> rules = { { 1, 12 }, { 2, 10 }, { 4, 7 }, { 8, 6 }, { 12, 5 }, { 16, 4 } };
        for (size_t period = 12; period <= std::min<size_t>(tokens / 3, 128); ++period)
            rules.push_back({ period, 3 });
        for (size_t period : { 160, 192, 256, 384, 512 }) {
            if (tokens >= 3 * period)
                rules.push_back({ period, 3 });
        }
        return rules;
    }

    std::optional<RepetitionHit> check(std::string_view window)
    {
        // Text in ASCII, the common case, is its own normal form and lower-cases byte by
        // byte; a check comes every 32 units, so this saves most of its time.
        std::string normalized;
        if (std::all_of(window.begin(), window.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            normalized.assign(window);
            for (char& c : normalized) {
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            }
        } else {
            normalized = unicode::to_lower(unicode::to_nfkc(window));
        }
        Tokens tokens = tokenize(normalized);
        auto const& texts = tokens.texts;
        auto const& keys = tokens.keys;
        auto same = [&](size_t a, size_t b) { return keys[a] == keys[b] && texts[a] == texts[b]; };
        size_t total = texts.size();
        for (auto [period, copies] : rules_for(total)) {
            if (period * copies > total)
                continue;
            size_t last_lag = std::min(period - 1, total - period * copies);
            for (size_t lag = 0; lag <= last_lag; ++lag) {
                size_t start = total - lag - period * copies;
                if (tokens.words_before[start + period] == tokens.words_before[start])
                    continue;
                bool repeated = true;
                for (size_t copy = 1; copy < copies && repeated; ++copy) {
                    for (size_t i = 0; i < period; ++i) {
                        if (!same(start + copy * period + i, start + i)) {
                            repeated = false;
                            break;
                        }
                    }
                }
                if (!repeated)
                    continue;
                std::string detail;
                for (size_t i = 0; i < std::min(period, DETAIL_TOKENS); ++i) {
                    if (i > 0)
                        detail += ' ';
                    detail += texts[start + i];
                }
                detail.resize(truncate_utf16(detail, DETAIL_UNITS).size());
                return RepetitionHit { .detail = std::move(detail), .period = period, .repeats = copies };
            }
        }
        return std::nullopt;
    }

    // Units of the character at the front, counted as utf16_length counts them: a byte
    // that is no UTF-8 is one character of one unit.
    std::pair<size_t, uint64_t> front_character(std::string_view text)
    {
        auto step = unicode::utf8_step(text);
        if (!step.valid)
            return { 1, 1 };
        return { step.length, step.length == 4 ? 2 : 1 };
    }

} // namespace

std::optional<RepetitionHit> repetition_detector_push(RepetitionDetector& detector, std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    uint64_t units = utf16_length(text);
    detector.m_buffer.append(text);
    detector.m_window_units += units;
    // Keep the shortest suffix of at least WINDOW_UNITS units.
    while (detector.m_window_units > WINDOW_UNITS) {
        auto [length, front_units] = front_character(detector.window());
        if (detector.m_window_units - front_units < WINDOW_UNITS)
            break;
        detector.m_start += length;
        detector.m_window_units -= front_units;
    }
    if (detector.m_start > detector.m_buffer.size() / 2) {
        detector.m_buffer.erase(0, detector.m_start);
        detector.m_start = 0;
    }

    detector.m_units_since_check += units;
    if (detector.m_units_since_check < CHECK_EVERY_UNITS)
        return std::nullopt;
    detector.m_units_since_check = 0;
    return check(detector.window());
}

} // namespace zephrin::agent
