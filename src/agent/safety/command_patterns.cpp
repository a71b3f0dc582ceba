/*
 * Answers questions about the text of a shell command with RE2 patterns: whether it matches a kind
 * of command, and which web addresses it holds. Most patterns are joined from the rows of
 * program_table(), where a row adds an alternative if it has the fact in question; the address and
 * credential-path patterns are written out. The public functions fetch their pattern from an
 * accessor and search the text through matches(), or step along it in urls(). The patterns sit in
 * function-local statics, built on first use and read afterwards, so the functions need no order
 * of calls.
 */
#include "agent/safety/command_patterns.h"

#include "agent/safety/program_facts.h"
#include "base/error.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <string>

namespace zephrin::agent::command_patterns {

namespace {

    // RE2's \s is ASCII only; these are Unicode White_Space, which the patterns mean.
#define WS R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
#define SPACE "[" WS "]"
#define NOT_SPACE "[^" WS "]"
    // Where a command starts: the text's start, or a separator and any white space. A
    // line feed, "&&", "||", "(" (and so "$(") and a back-quote all begin a new command
    // in a shell, so "echo ok\nsudo x" asks for elevation as plainly as "sudo x".
#define COMMAND_START "(?:^|[;&|\\n(`]" SPACE "*)"

    RE2::Options quiet()
    {
        RE2::Options options;
        options.set_log_errors(false);
        return options;
    }

    // The programs of the table with a fact, as alternatives of a pattern: each row
    // gives its alternative, or none. With no row at all it is an alternative that
    // matches nothing, never the empty one that would match every text.
    template<typename Alternative> std::string table_alternatives(Alternative alternative)
    {
        // The alternatives come back joined by "|" without a group around them. A caller that puts
        // text before or after them must add "(?:" and ")", or that text would bind to the first
        // or last alternative alone.
        std::string joined;
        for (auto const& row : program_table()) {
            auto one = alternative(row);
            if (one.empty())
                continue;
            if (!joined.empty())
                joined += '|';
            joined += one;
        }
        return joined.empty() ? std::string(R"([^\x00-\x{10FFFF}])") : joined;
    }

    std::string regex_literal(std::string_view text)
    {
        // Quoting makes a dot or a plus in a name match as itself and not as a pattern operator.
        return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
    }

    // Words as the line may space them: each blank between them is any white space.
    std::string spaced_words(std::string_view words)
    {
        std::string pattern;
        size_t start = 0;
        // The last word ends at words.size(), which moves start one past it and ends the loop.
        // "reset --hard" takes two passes: start 0 with blank 5, then start 6 with blank 12, which
        // leaves start at 13.
        while (start <= words.size()) {
            auto blank = std::min(words.find(' ', start), words.size());
            if (start > 0)
                pattern += SPACE "+";
            pattern += regex_literal(words.substr(start, blank - start));
            start = blank + 1;
        }
        return pattern;
    }

    std::string one_of_words(std::span<std::string_view const> subcommands)
    {
        std::string pattern = "(?:";
        for (size_t i = 0; i < subcommands.size(); ++i)
            pattern.append(i > 0 ? "|" : "").append(spaced_words(subcommands[i]));
        return pattern + ")";
    }

    template<typename... Lists> std::string subcommands_of(ProgramFacts const& row, Lists... lists)
    {
        std::vector<std::string_view> words;
        (words.insert(words.end(), lists.begin(), lists.end()), ...);
        // An empty result makes table_alternatives skip the row. Going on with no words would give
        // an empty group, and the program's name followed by any white space would match.
        if (words.empty())
            return {};
        return regex_literal(row.name) + SPACE "+" + one_of_words(words);
    }

    // A fragment of a row (program_facts.h): a blank is white space, "\S" anything else.
    std::string row_fragment(std::string_view fragment)
    {
        // Characters other than a blank and "\S" are copied unquoted, so a fragment may use
        // pattern operators, and a literal dot or bracket in it needs its own backslash.
        std::string pattern;
        for (size_t i = 0; i < fragment.size(); ++i) {
            if (fragment[i] == ' ')
                pattern += SPACE "+";
            else if (fragment.substr(i).starts_with(R"(\S)"))
                pattern += NOT_SPACE, ++i;
            else
                pattern += fragment[i];
        }
        return pattern;
    }

    RE2 const& compiled(std::string const& pattern)
    {
        // The object is never deleted, so the reference stays valid until the process ends.
        // Callers keep it in a static, since a second call would compile and allocate again.
        auto const* re = new RE2(pattern, quiet());
        VERIFY(re->ok());
        return *re;
    }

    RE2 const& network_pattern()
    {
        static RE2 const& re = compiled(R"((?i)\b(?:)" + table_alternatives([](ProgramFacts const& row) {
            auto const& network = row.network;
            if (network.always)
                return regex_literal(row.name);
            // The closing \b of the whole pattern then needs a word character after the white
            // space: for a program x, "x get" matches and "x --help" does not.
            if (network.any_subcommand)
                return regex_literal(row.name) + SPACE "+";
            // Publishing words are listed beside the plain network ones, so a push counts as
            // network use without being entered twice in the row.
            return subcommands_of(row, network.subcommands, network.publishing);
        }) + R"()\b)");
        return re;
    }

    RE2 const& destructive_pattern()
    {
        // The name must stand at a command start, so the same words after "echo " do not match. No
        // \b closes the pattern, so a fragment has to carry whatever ending it needs.
        static RE2 const& re = compiled(R"((?i))" COMMAND_START "(?:" + table_alternatives([](ProgramFacts const& row) {
            return row.destroys_when.empty() ? std::string()
                                             : regex_literal(row.name) + row_fragment(row.destroys_when);
        }) + ")");
        return re;
    }

    RE2 const& publish_pattern()
    {
        static RE2 const& re = compiled(R"((?i)\b(?:)" + table_alternatives([](ProgramFacts const& row) {
            return subcommands_of(row, row.network.publishing);
        }) + R"()\b)");
        return re;
    }

    RE2 const& upload_pattern()
    {
        static RE2 const& re = compiled(R"((?i)\b(?:)" + table_alternatives([](ProgramFacts const& row) {
            return row.network.uploads ? regex_literal(row.name) : std::string();
        }) + R"()\b|)"
            + table_alternatives([](ProgramFacts const& row) {
                  auto const& options = row.network.upload_options;
                  if (options.empty())
                      return std::string();
                  // An option is looked for after its program's name, with one white-space
                  // character before it because \b finds no boundary between a blank and a hyphen.
                  // The \b after it rejects a longer word but accepts a hyphen: an option listed
                  // as "--data" would also match "--data-binary".
                  std::string pattern = R"(\b)" + regex_literal(row.name) + R"(\b[^\n]*(?:)";
                  for (size_t i = 0; i < options.size(); ++i)
                      pattern.append(i > 0 ? "|" : "").append(SPACE).append(regex_literal(options[i])).append(R"(\b)");
                  return pattern + ")";
              }));
        return re;
    }

    RE2 const& url_pattern()
    {
        static RE2 const re(R"((?i)https?://[^)" WS R"('"<>]+)", quiet());
        VERIFY(re.ok());
        return re;
    }

    RE2 const& sudo_like_pattern()
    {
        // The closing \b keeps a longer word from matching: with "sudo" listed, "sudoers" at a
        // command start is not taken for it.
        static RE2 const& re = compiled(R"((?i))" COMMAND_START "(?:" + table_alternatives([](ProgramFacts const& row) {
            return row.elevates == Elevates::Always ? regex_literal(row.name) : std::string();
        }) + R"()\b)");
        return re;
    }

    // The programs that elevate where `kind`'s words follow them on their line.
    RE2 const& elevating_words_pattern(Elevates kind)
    {
        return compiled(R"((?i))" + table_alternatives([kind](ProgramFacts const& row) {
            if (row.elevates != kind)
                return std::string();
            auto const words = row.elevating_words;
            // \b needs a word character on one side. Before words that begin with "-" it would ask
            // for one right in front of the hyphen and fail after a blank, so it is added only for
            // a letter or digit. The cast keeps isalnum defined for negative char values.
            bool const starts_word = !words.empty() && (std::isalnum(static_cast<unsigned char>(words.front())) != 0);
            return R"(\b)" + regex_literal(row.name) + R"(\b[^\n]*)" + (starts_word ? R"(\b)" : "")
                + spaced_words(words) + R"(\b)";
        }));
    }

    RE2 const& powershell_runas_pattern()
    {
        static RE2 const& re = elevating_words_pattern(Elevates::WithRunAsVerb);
        return re;
    }

    RE2 const& applescript_admin_pattern()
    {
        static RE2 const& re = elevating_words_pattern(Elevates::WithAdministratorPrivileges);
        return re;
    }

    RE2 const& credential_path_pattern()
    {
        // The four alternatives are a credential folder under a home prefix, a private key file in
        // any .ssh folder, two system files under etc, and dot files by name. The last needs the
        // text's start, white space, a quote or a slash before its dot, so "my.npmrc" does not
        // match.
        static RE2 const re(R"((?i)(?:~|\$home|%userprofile%)[\\/]\.(?:ssh|aws|azure|gnupg)\b)"
                            R"(|[\\/]\.ssh[\\/](?:id_rsa|id_dsa|id_ecdsa|id_ed25519)\b)"
                            R"(|[\\/]etc[\\/](?:shadow|sudoers)\b)"
                            R"(|(?:^|[)" WS R"('"\\/])\.(?:npmrc|pypirc|netrc)\b)",
            quiet());
        VERIFY(re.ok());
        return re;
    }

    RE2 const& env_file_read_pattern()
    {
        // The character before ".env" must be white space, a quote or a slash, so "config.env"
        // does not match. After it a dot or a word boundary is needed: ".env" and ".env.local"
        // match, ".environment" does not.
        static RE2 const& re = compiled(R"((?i)\b(?:)" + table_alternatives([](ProgramFacts const& row) {
            return row.shows_files ? regex_literal(row.name) : std::string();
        }) + R"()\b[^\n]*(?:^|[)" WS R"('"\\/])\.env(?:\.|\b))");
        return re;
    }

#undef COMMAND_START
#undef NOT_SPACE
#undef SPACE
#undef WS

    bool matches(std::string_view text, RE2 const& re)
    {
        return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
    }

} // namespace

bool is_destructive(std::string_view command) { return matches(command, destructive_pattern()); }

bool is_publish(std::string_view command) { return matches(command, publish_pattern()); }

bool is_upload(std::string_view command) { return matches(command, upload_pattern()); }

bool is_network(std::string_view command) { return matches(command, network_pattern()); }

std::vector<std::string_view> urls(std::string_view command)
{
    std::vector<std::string_view> found;
    re2::StringPiece text(command.data(), command.size());
    re2::StringPiece match;
    size_t position = 0;
    while (
        position < command.size() && url_pattern().Match(text, position, command.size(), RE2::UNANCHORED, &match, 1)) {
        found.emplace_back(match.data(), match.size());
        // The pattern never matches an empty text, so this always moves on.
        position = static_cast<size_t>(match.data() - command.data()) + match.size();
    }
    return found;
}

std::optional<Elevation> elevation(std::string_view command)
{
    if (matches(command, sudo_like_pattern()))
        return Elevation::SudoLike;
    if (matches(command, powershell_runas_pattern()))
        return Elevation::PowerShellRunAs;
    if (matches(command, applescript_admin_pattern()))
        return Elevation::AppleScriptAdmin;
    return std::nullopt;
}

std::optional<CredentialAccess> credential_access(std::string_view command)
{
    // The path test comes first, so a command that also reads a .env file, as "cat ~/.aws/.env"
    // may, is reported as CredentialPath.
    if (matches(command, credential_path_pattern()))
        return CredentialAccess::CredentialPath;
    if (matches(command, env_file_read_pattern()))
        return CredentialAccess::EnvFileRead;
    return std::nullopt;
}

} // namespace zephrin::agent::command_patterns
