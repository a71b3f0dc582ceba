#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class FilteredRE2;
class RE2;
}

// A quick "no" for grep: the literal pieces every match of an expression must contain
// (RE2's prefilter atoms, lower-cased, combined with AND and OR), looked for in a block of
// text with ASCII case folding, several bytes at a time. Only a block that lacks them is
// turned away, and only when it is pure ASCII: outside ASCII, RE2 folds letters that ASCII
// folding does not see (the Kelvin sign is a "k", the long s an "s"), so such a block
// always goes to the matcher. One object per search; not thread-safe (it keeps scratch
// lists between calls).
namespace zephrin::agent {

class LiteralPrefilter {
public:
    // The filter of the matcher's expression under its options. None when the expression
    // has no piece worth looking for (every block may match), or when RE2 cannot build its
    // prefilter.
    static std::optional<LiteralPrefilter> create(re2::RE2 const& matcher);

    LiteralPrefilter(LiteralPrefilter&&) noexcept;
    LiteralPrefilter& operator=(LiteralPrefilter&&) noexcept;
    ~LiteralPrefilter();

    // False only when no match of the expression can lie anywhere in `text`.
    bool may_match(std::string_view text);

    struct Atom {
        // Lower-case ASCII.
        std::string text;
        // The index RE2 gave the atom.
        int id;
        // The two positions compared first, the rarest bytes of the atom in source text.
        size_t first;
        size_t second;
    };

private:
    LiteralPrefilter(std::unique_ptr<re2::FilteredRE2>, std::vector<Atom>);

    std::unique_ptr<re2::FilteredRE2> m_filter;
    // ASCII atoms, the rarest first; atoms with other bytes are never in a block this
    // filter judges, so they are not looked for.
    std::vector<Atom> m_atoms;
    std::vector<int> m_present;
    std::vector<int> m_assumed;
    std::vector<int> m_potential;
};

// Whether `haystack` contains `needle` (lower-case ASCII) under ASCII case folding;
// `first` and `second` are two distinct positions of the needle checked before the rest.
bool contains_folded(std::string_view haystack, LiteralPrefilter::Atom const& needle);

} // namespace zephrin::agent
