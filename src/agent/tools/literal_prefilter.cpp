#include "agent/tools/literal_prefilter.h"

#include <algorithm>
#include <cstring>
#include <re2/filtered_re2.h>
#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zephrin::agent {

namespace {

    // Shorter pieces are so common that looking for them costs more than the matcher.
    constexpr int MIN_ATOM_BYTES = 3;
    // Each piece is one pass over the block; past a dozen (a long alternation), the passes
    // cost more than the matcher's one.
    constexpr size_t MAX_SEARCHED_ATOMS = 12;

    constexpr unsigned char lower_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
    constexpr bool is_lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

    // How common a byte is in source text and prose, higher for more common: letters in
    // the order of their frequency, then the usual punctuation; a guess, only used to pick
    // which bytes of a piece to compare first.
    int commonness(unsigned char c)
    {
        constexpr std::string_view LETTERS = "zqjxkvbpygfwmucldrhsnioate";
        constexpr std::string_view PUNCTUATION = "!?|&<>[]#'-:_/\"*{},.;=()";
        if (auto at = LETTERS.find(static_cast<char>(c)); at != std::string_view::npos)
            return 100 + static_cast<int>(at) * 4;
        if (c == ' ' || c == '\t' || c == '\n')
            return 250;
        if (c >= '0' && c <= '9')
            return 110;
        if (auto at = PUNCTUATION.find(static_cast<char>(c)); at != std::string_view::npos)
            return 40 + static_cast<int>(at) * 3;
        return 10;
    }

    bool equals_folded(char const* text, std::string_view lower)
    {
        for (size_t i = 0; i < lower.size(); ++i) {
            if (lower_ascii(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower[i]))
                return false;
        }
        return true;
    }

    bool is_ascii(std::string_view text)
    {
        size_t i = 0;
#if defined(__SSE2__)
        for (; i + 64 <= text.size(); i += 64) {
            auto const* at = reinterpret_cast<__m128i const*>(text.data() + i);
            __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
            if (_mm_movemask_epi8(any) != 0)
                return false;
        }
#endif
        for (; i < text.size(); ++i) {
            if (static_cast<unsigned char>(text[i]) >= 0x80)
                return false;
        }
        return true;
    }

    // The two rarest positions of an ASCII atom of at least two bytes.
    std::pair<size_t, size_t> rarest_positions(std::string_view atom)
    {
        std::vector<size_t> order(atom.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return commonness(static_cast<unsigned char>(atom[a])) < commonness(static_cast<unsigned char>(atom[b]));
        });
        return { order[0], order[1] };
    }

} // namespace

bool contains_folded(std::string_view haystack, LiteralPrefilter::Atom const& needle)
{
    std::string_view atom = needle.text;
    if (atom.empty())
        return true;
    if (haystack.size() < atom.size())
        return false;
    // Starts from 0 to `last` are possible.
    size_t const last = haystack.size() - atom.size();
    char const* data = haystack.data();
    auto const first_byte = static_cast<unsigned char>(atom[needle.first]);
    auto const second_byte = static_cast<unsigned char>(atom[needle.second]);
    size_t start = 0;
#if defined(__SSE2__)
    // Sixteen starts at a time: the two chosen bytes, folded where the piece has a letter
    // (OR 0x20 turns an upper-case ASCII letter into its lower case, and no other byte into
    // a letter), then the whole piece at each start where both agree.
    __m128i const fold_first = _mm_set1_epi8(is_lower_letter(first_byte) ? 0x20 : 0);
    __m128i const fold_second = _mm_set1_epi8(is_lower_letter(second_byte) ? 0x20 : 0);
    __m128i const want_first = _mm_set1_epi8(static_cast<char>(first_byte));
    __m128i const want_second = _mm_set1_epi8(static_cast<char>(second_byte));
    for (; start + 16 <= last + 1; start += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + start + needle.first));
        __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + start + needle.second));
        __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold_first), want_first),
            _mm_cmpeq_epi8(_mm_or_si128(b, fold_second), want_second));
        auto bits = static_cast<unsigned>(_mm_movemask_epi8(hits));
        while (bits != 0) {
            if (equals_folded(data + start + static_cast<size_t>(__builtin_ctz(bits)), atom))
                return true;
            bits &= bits - 1;
        }
    }
#endif
    for (; start <= last; ++start) {
        if (lower_ascii(static_cast<unsigned char>(data[start + needle.first])) == first_byte
            && equals_folded(data + start, atom))
            return true;
    }
    return false;
}

LiteralPrefilter::LiteralPrefilter(std::unique_ptr<re2::FilteredRE2> filter, std::vector<Atom> atoms)
    : m_filter(std::move(filter))
    , m_atoms(std::move(atoms))
{
}
LiteralPrefilter::LiteralPrefilter(LiteralPrefilter&&) noexcept = default;
LiteralPrefilter& LiteralPrefilter::operator=(LiteralPrefilter&&) noexcept = default;
LiteralPrefilter::~LiteralPrefilter() = default;

std::optional<LiteralPrefilter> LiteralPrefilter::create(RE2 const& matcher)
{
    auto filter = std::make_unique<re2::FilteredRE2>(MIN_ATOM_BYTES);
    int id = 0;
    if (filter->Add(matcher.pattern(), matcher.options(), &id) != RE2::NoError)
        return std::nullopt;
    std::vector<std::string> atoms;
    filter->Compile(&atoms);
    // An expression whose prefilter passes with no piece present filters nothing.
    std::vector<int> potential;
    filter->AllPotentials({}, &potential);
    if (!potential.empty())
        return std::nullopt;

    std::vector<Atom> searched;
    for (size_t i = 0; i < atoms.size(); ++i) {
        std::string text = atoms[i];
        if (!is_ascii(text))
            continue;
        // Not kept by RE2 below the minimum; were one kept, counting it absent would be wrong.
        if (text.size() < 2)
            return std::nullopt;
        std::transform(text.begin(), text.end(), text.begin(),
            [](char c) { return static_cast<char>(lower_ascii(static_cast<unsigned char>(c))); });
        auto [first, second] = rarest_positions(text);
        searched.push_back({ std::move(text), static_cast<int>(i), first, second });
    }
    if (searched.size() > MAX_SEARCHED_ATOMS)
        return std::nullopt;
    std::stable_sort(searched.begin(), searched.end(), [](Atom const& a, Atom const& b) {
        return commonness(static_cast<unsigned char>(a.text[a.first]))
            < commonness(static_cast<unsigned char>(b.text[b.first]));
    });
    return LiteralPrefilter(std::move(filter), std::move(searched));
}

bool LiteralPrefilter::may_match(std::string_view text)
{
    m_present.clear();
    bool turned_away = false;
    for (size_t i = 0; i < m_atoms.size(); ++i) {
        if (contains_folded(text, m_atoms[i])) {
            m_present.push_back(m_atoms[i].id);
            continue;
        }
        // Without this piece, could the block pass even if every piece not looked for yet
        // were there? The combination is monotone, so "no" settles it.
        m_assumed = m_present;
        for (size_t j = i + 1; j < m_atoms.size(); ++j)
            m_assumed.push_back(m_atoms[j].id);
        m_filter->AllPotentials(m_assumed, &m_potential);
        if (m_potential.empty()) {
            turned_away = true;
            break;
        }
    }
    if (!turned_away) {
        m_filter->AllPotentials(m_present, &m_potential);
        turned_away = m_potential.empty();
    }
    return !turned_away || !is_ascii(text);
}

} // namespace zephrin::agent
