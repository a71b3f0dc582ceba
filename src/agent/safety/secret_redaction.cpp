#include "agent/safety/secret_redaction.h"

#include "base/error.h"

#include <re2/re2.h>

#include <array>

namespace zephrin::agent {

namespace {

    // RE2's \s is ASCII only; assignments are separated by any Unicode White_Space.
#define WS R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
    // A value character: not white space, not a quotation mark, not ";" or ",".
#define VALUE_CHAR "[^" WS R"('";,])"

    RE2::Options quiet()
    {
        RE2::Options options;
        options.set_log_errors(false);
        return options;
    }

    // A BEGIN line of any private-key label up to the nearest END line. Certificates
    // and public keys have other labels and stay.
    RE2 const& private_key_block_pattern()
    {
        static RE2 const re(
            R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.)*?-----END [A-Z0-9 ]*PRIVATE KEY-----)", quiet());
        VERIFY(re.ok());
        return re;
    }

    // Every base64url header that opens with '{"' and a letter begins with "eyJ".
    RE2 const& json_web_token_pattern()
    {
        static RE2 const re(R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)", quiet());
        VERIFY(re.ok());
        return re;
    }

    // OpenAI secret keys, GitHub classic and fine-grained personal access tokens, AWS
    // long-term access key ids and Slack tokens.
    RE2 const& vendor_token_pattern()
    {
        static RE2 const re(R"(\b(?:sk-[A-Za-z0-9_-]{20,}|ghp_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,})"
                            R"(|AKIA[A-Z0-9]{16}|xox[baprs]-[A-Za-z0-9-]{20,})\b)",
            quiet());
        VERIFY(re.ok());
        return re;
    }

    // Key, separator, value. A value that is already the mark (an earlier rule found a
    // token there) is taken whole by the first alternative, so it is written back once
    // rather than its first word being marked again. A key is a secret word standing
    // alone in any letter case, or a variable name in capitals that ends in one
    // (DB_PASSWORD, API_TOKEN, AWS_SECRET, STRIPE_KEY): the form secrets take in
    // environments and .env files.
    RE2 const& credential_assignment_pattern()
    {
        static RE2 const re(R"(\b((?i:api[_-]?key|access[_-]?token|auth[_-]?token|secret|password|passwd|credential))"
                            R"(|[A-Z0-9][A-Z0-9_]*_(?:KEY|TOKEN|SECRET|PASSWORD|PASSWD|CREDENTIALS?))\b)"
                            "([" WS "]*[:=][" WS "]*)"
                            R"((?:(?-i:\[REDACTED BY TAVO\])|")" VALUE_CHAR R"({8,}"|')" VALUE_CHAR "{8,}'|" VALUE_CHAR
                            "{8,})",
            quiet());
        VERIFY(re.ok());
        return re;
    }

#undef VALUE_CHAR
#undef WS

    constexpr int MAX_GROUPS = 2;
    using Groups = std::array<re2::StringPiece, MAX_GROUPS + 1>;

    // Replaces every match, left to right and without overlap; text between matches is
    // copied unchanged. Each search resumes where the last match ended, so the text is
    // read a bounded number of times whatever it holds.
    template<typename WriteReplacement>
    std::string replace_matches(std::string text, RE2 const& re, int groups, WriteReplacement write_replacement)
    {
        VERIFY(groups <= MAX_GROUPS);
        re2::StringPiece const whole(text);
        Groups match;
        size_t position = 0;
        size_t copied = 0;
        std::string out;
        bool replaced = false;
        while (position < text.size()
            && re.Match(whole, position, text.size(), RE2::UNANCHORED, match.data(), groups + 1)) {
            if (!replaced) {
                out.reserve(text.size());
                replaced = true;
            }
            auto start = static_cast<size_t>(match[0].data() - text.data());
            out.append(text, copied, start - copied);
            write_replacement(out, match);
            copied = start + match[0].size();
            // None of the patterns matches an empty text; step on regardless.
            position = match[0].empty() ? copied + 1 : copied;
        }
        if (!replaced)
            return text;
        out.append(text, copied);
        return out;
    }

    void write_mark(std::string& out, Groups const&) { out += REDACTION_MARK; }

} // namespace

std::string redact_secrets(std::string_view input)
{
    std::string text = replace_matches(std::string(input), private_key_block_pattern(), 0, write_mark);
    text = replace_matches(std::move(text), json_web_token_pattern(), 0, write_mark);
    text = replace_matches(std::move(text), vendor_token_pattern(), 0, write_mark);
    return replace_matches(
        std::move(text), credential_assignment_pattern(), 2, [](std::string& out, Groups const& match) {
            out.append(match[1].data(), match[1].size());
            out.append(match[2].data(), match[2].size());
            out += REDACTION_MARK;
        });
}

} // namespace zephrin::agent
