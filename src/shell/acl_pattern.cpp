/*
 * Compiles wildcard text into a list of tokens and tests whole subjects against it byte by byte.
 * compile picks the tokens by syntax and notes whether a wildcard occurred; matches compares the
 * text directly when none did, and otherwise walks the tokens with token_matches. The ranges of
 * all sets lie in one shared vector that the set tokens index.
 */
#include "shell/acl_pattern.h"

#include <fmt/format.h>

namespace zephrin::shell {

ErrorOr<WildcardPattern> WildcardPattern::compile(std::string_view text, Syntax syntax)
{
    WildcardPattern pattern;
    pattern.m_text = std::string(text);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '*') {
            // A run of stars means what one star means; one token keeps matching linear.
            if (pattern.m_tokens.empty() || pattern.m_tokens.back().kind != Token::Kind::AnyRun)
                pattern.m_tokens.push_back({ Token::Kind::AnyRun });
            pattern.m_literal = false;
            continue;
        }
        // With StarOnly every byte but the star is literal. The error returns all come after this
        // branch, so such a pattern always compiles.
        if (syntax == Syntax::StarOnly) {
            pattern.m_tokens.push_back({ Token::Kind::Literal, c });
            continue;
        }
        if (c == '?') {
            pattern.m_tokens.push_back({ Token::Kind::AnyOne });
            pattern.m_literal = false;
            continue;
        }
        if (c == ']')
            return make_error(fmt::format("invalid pattern `{}`: \"]\" at {} closes no set", text, i));
        if (c != '[') {
            pattern.m_tokens.push_back({ Token::Kind::Literal, c });
            continue;
        }
        Token set { Token::Kind::Set };
        // An index stays valid when m_ranges grows or the pattern is copied, which a pointer would
        // not.
        set.first_range = static_cast<uint32_t>(pattern.m_ranges.size());
        size_t j = i + 1;
        if (j < text.size() && text[j] == '!') {
            set.negated = true;
            ++j;
        }
        size_t const members_start = j;
        // A "]" right after the opening bracket is a member, as in every glob.
        while (j < text.size() && (text[j] != ']' || j == members_start)) {
            char low = text[j];
            char high = low;
            // A dash makes a range only when a member other than "]" follows it: "[a-c]" stores
            // the one range a to c, while "[a-]" stores "a" and "-" as ranges of one byte each.
            if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
                high = text[j + 2];
                if (static_cast<unsigned char>(high) < static_cast<unsigned char>(low))
                    return make_error(fmt::format("invalid pattern `{}`: range {}-{} is reversed", text, low, high));
                j += 2;
            }
            pattern.m_ranges.push_back({ low, high });
            ++j;
        }
        // "[]" and "[!]" end up here too, because their "]" was taken as a member and no other one
        // closes the set.
        if (j >= text.size())
            return make_error(fmt::format("invalid pattern `{}`: \"[\" at {} is not closed", text, i));
        set.range_count = static_cast<uint32_t>(pattern.m_ranges.size()) - set.first_range;
        pattern.m_tokens.push_back(set);
        pattern.m_literal = false;
        // Leaves i on the closing bracket; the loop's own increment steps past it.
        i = j;
    }
    return pattern;
}

bool WildcardPattern::token_matches(Token const& token, char c) const
{
    switch (token.kind) {
    case Token::Kind::Literal:
        return token.byte == c;
    case Token::Kind::AnyOne:
        return true;
    case Token::Kind::Set: {
        bool member = false;
        for (uint32_t i = 0; i < token.range_count && !member; ++i) {
            Range const& range = m_ranges[token.first_range + i];
            // Compared unsigned, so that bytes from 0x80 up sort above ASCII whether or not char
            // is signed. compile checks range order the same way.
            auto byte = static_cast<unsigned char>(c);
            member = byte >= static_cast<unsigned char>(range.low) && byte <= static_cast<unsigned char>(range.high);
        }
        return member != token.negated;
    }
    // matches handles stars itself and never passes one here.
    case Token::Kind::AnyRun:
        break;
    }
    return false;
}

bool WildcardPattern::matches(std::string_view subject) const
{
    if (m_literal)
        return subject == m_text;
    // Greedy matching that backtracks only to the latest star: with one star token per
    // run this never revisits more than subject length times pattern length steps.
    size_t const count = m_tokens.size();
    size_t t = 0;
    size_t s = 0;
    size_t star_token = SIZE_MAX;
    size_t star_subject = 0;
    while (s < subject.size()) {
        if (t < count && m_tokens[t].kind == Token::Kind::AnyRun) {
            star_token = t++;
            star_subject = s;
            continue;
        }
        if (t < count && token_matches(m_tokens[t], subject[s])) {
            ++t;
            ++s;
            continue;
        }
        if (star_token == SIZE_MAX)
            return false;
        // The latest star takes one more byte and the tokens after it start again. For "a*bc" and
        // "abxbc", "c" fails on "x" at 2; the star then grows over "b" and "x", and "bc" matches
        // at 3.
        t = star_token + 1;
        s = ++star_subject;
    }
    // The subject is used up, and only stars can still match the empty rest: "a*" covers "a", "a?"
    // does not.
    while (t < count && m_tokens[t].kind == Token::Kind::AnyRun)
        ++t;
    return t == count;
}

} // namespace zephrin::shell
