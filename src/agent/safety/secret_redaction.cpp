#include "agent/safety/secret_redaction.h"

#include "base/error.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace zephrin::agent {

namespace {

    // RE2's \s is ASCII only; assignments are separated by any Unicode White_Space.
#define WS R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
    // A value character: not white space, not a quotation mark, not ";" or ",".
#define VALUE_CHAR "[^" WS R"('";,])"
#define MARK_TEXT R"((?-i:\[REDACTED BY TAVO\]))"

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
    // alone in any letter case, a variable name in capitals that ends in one
    // (DB_PASSWORD, API_TOKEN, AWS_SECRET, STRIPE_KEY): the form secrets take in
    // environments and .env files, or a name in any case that ends in a password word
    // (db_password, smtp_passwd). A key in quotes followed by a colon is a member of a
    // JSON or script object: its quoted value, whatever it holds, becomes the mark inside
    // the same quotes, so the text stays valid JSON.
#define ASSIGNMENT                                                                                                     \
    R"re(\b((?i:api[_-]?key|access[_-]?token|auth[_-]?token|secret|password|passwd|credential))re"                     \
    R"re(|[A-Z0-9][A-Z0-9_]*_(?:KEY|TOKEN|SECRET|PASSWORD|PASSWD|CREDENTIALS?))re"                                     \
    R"re(|(?i:[a-z0-9][a-z0-9_]*_(?:password|passwd)))\b)re"                                                           \
    R"re((?:(["'][)re" WS "]*:[" WS R"re(]*)(?:"((?:[^"\\\n]|\\.)+)"|'((?:[^'\\\n]|\\.)+)'))re"                        \
    "|([" WS "]*[:=][" WS "]*)"                                                                                        \
    "(?:" MARK_TEXT R"re(|")re" VALUE_CHAR R"re({8,}"|')re" VALUE_CHAR "{8,}'|" VALUE_CHAR "{8,}))"

    // Secrets handed to a program on its command line or in an address, where no key
    // word says so: the value of a --password (--token, --secret, …) option of any
    // length, the password of a user:password pair after -u or --user (curl), an opaque
    // token after "Bearer" (one with a digit, a sign or a capital after its first
    // character, so a word of prose stays), and the password of a user:password@
    // address. Each keeps its option, user and scheme as written.
#define TOKEN_CHAR "[A-Za-z0-9._~+/_-]"
#define ARGUMENT                                                                                                       \
    "(^|[" WS R"re('"=])(--(?i:password|passwd|pass|token|secret|api-key|apikey|api-token)re"                          \
    R"re(|auth-token|access-token|client-secret))(=|[)re" WS "]+)(" MARK_TEXT R"re(|"[^"\n]*"|'[^'\n]*'|[^)re" WS      \
    R"re('"]+))re"                                                                                                     \
    "|(^|[" WS R"re('"])((?:-u|-U|--user|--proxy-user)(?:=|[)re" WS R"re(]+)?["']?[^)re" WS                            \
    R"re(:'"@/]*:)()re" MARK_TEXT "|[^" WS R"re('"]+))re"                                                              \
    R"re(|\b((?i:bearer)[)re" WS "]+)(" TOKEN_CHAR "+(?:[0-9._~+/_-]|[A-Z])" TOKEN_CHAR "*=*"                          \
    "|[0-9._~+/_-]" TOKEN_CHAR "+=*)"                                                                                  \
    R"re(|\b((?i:[a-z][a-z0-9+.-]*)://[^/?#@)re" WS R"re('"<>:]*:)()re" MARK_TEXT "|[^/?#@" WS R"re('"<>]+)@)re"

    // The last rule in one pass: credential assignments, then the arguments above.
    RE2 const& credential_pattern()
    {
        static RE2 const re(ASSIGNMENT "|" ARGUMENT, quiet());
        VERIFY(re.ok());
        return re;
    }

#undef ARGUMENT
#undef TOKEN_CHAR
#undef ASSIGNMENT
#undef MARK_TEXT
#undef VALUE_CHAR
#undef WS

    constexpr int MAX_GROUPS = 16;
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

    void write_group(std::string& out, re2::StringPiece const& group) { out.append(group.data(), group.size()); }

    bool matched(re2::StringPiece const& group) { return group.data() != nullptr; }

} // namespace

std::string redact_secrets(std::string_view input)
{
    std::string text = replace_matches(std::string(input), private_key_block_pattern(), 0, write_mark);
    text = replace_matches(std::move(text), json_web_token_pattern(), 0, write_mark);
    text = replace_matches(std::move(text), vendor_token_pattern(), 0, write_mark);
    return replace_matches(
        std::move(text), credential_pattern(), MAX_GROUPS, [](std::string& out, Groups const& match) {
            if (matched(match[1])) {
                write_group(out, match[1]);
                if (matched(match[2])) {
                    // "key": "value"
                    char const quote = matched(match[3]) ? '"' : '\'';
                    write_group(out, match[2]);
                    out += quote;
                    out += REDACTION_MARK;
                    out += quote;
                    return;
                }
                write_group(out, match[5]);
            } else if (matched(match[7])) {
                // --password VALUE
                write_group(out, match[6]);
                write_group(out, match[7]);
                write_group(out, match[8]);
            } else if (matched(match[11])) {
                // -u USER:PASSWORD
                write_group(out, match[10]);
                write_group(out, match[11]);
            } else if (matched(match[13])) {
                // Bearer TOKEN: from eight characters on.
                write_group(out, match[13]);
                if (match[14].size() < 8) {
                    write_group(out, match[14]);
                    return;
                }
            } else {
                // scheme://user:PASSWORD@
                write_group(out, match[15]);
                out += REDACTION_MARK;
                out += '@';
                return;
            }
            out += REDACTION_MARK;
        });
}

} // namespace zephrin::agent
