#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

// A wildcard pattern compiled once and matched against whole texts, case-sensitively
// and without allocating. Window labels use the glob syntax; URL texts only the star,
// since "?" and "[" are ordinary characters of a URL.
//
// Glob syntax: "*" matches any run of characters (the empty run too), "?" exactly one
// character, "[abc]", "[a-z]" and "[!a-z]" one character of (or not of) a set. A
// pattern with an unterminated or empty set does not compile.
class WildcardPattern {
public:
    enum class Syntax {
        Glob,
        StarOnly,
    };

    [[nodiscard]] static ErrorOr<WildcardPattern> compile(std::string_view text, Syntax = Syntax::Glob);

    std::string const& text() const { return m_text; }
    bool matches(std::string_view subject) const;
    // Whether the pattern has no wildcard and therefore matches only its own text.
    bool is_literal() const { return m_literal; }

private:
    struct Token {
        enum class Kind : uint8_t {
            Literal, // one byte
            AnyRun,
            AnyOne,
            Set,
        };
        Kind kind;
        char byte = 0;
        bool negated = false;
        // Index of the set's ranges in m_ranges.
        uint32_t first_range = 0;
        uint32_t range_count = 0;
    };
    struct Range {
        char low;
        char high;
    };

    bool token_matches(Token const&, char) const;

    std::string m_text;
    std::vector<Token> m_tokens;
    std::vector<Range> m_ranges;
    bool m_literal = true;
};

} // namespace zephrin::shell
