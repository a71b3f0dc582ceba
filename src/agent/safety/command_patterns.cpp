#include "agent/safety/command_patterns.h"

#include "base/error.h"

#include <re2/re2.h>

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

    RE2 const& network_pattern()
    {
        static RE2 const re(R"((?i)\b(?:curl|wget|fetch|ssh|scp|sftp|rsync|git)" SPACE
                            R"(+(?:fetch|pull|push|clone)|npm)" SPACE R"(+(?:install|add|publish)|pnpm)" SPACE
                            R"(+(?:install|add|publish)|yarn)" SPACE R"(+(?:install|add|publish)|bun)" SPACE
                            R"(+(?:install|add|publish)|cargo)" SPACE R"(+(?:install|publish)|docker)" SPACE
                            R"(+(?:pull|push|login)|brew)" SPACE R"(+(?:install|update)|apt(?:-get)?)" SPACE
                            R"(+|dnf)" SPACE R"(+|yum)" SPACE R"(+|pacman)" SPACE R"(+)\b)",
            quiet());
        VERIFY(re.ok());
        return re;
    }

    RE2 const& destructive_pattern()
    {
        static RE2 const re(R"((?i))" COMMAND_START R"((?:rm)" SPACE R"(+(?:-)" NOT_SPACE "*r" NOT_SPACE
                            "*f|-" NOT_SPACE "*f" NOT_SPACE R"(*r)|rmdir)" SPACE R"(+/s|del)" SPACE
                            R"(+/(?:[a-z]*[sq]|[a-z]*[qs])|remove-item\b[^\n]*(?:-recurse|-force)|git)" SPACE
                            R"(+(?:clean\b|reset)" SPACE R"(+--hard)|mkfs\b|diskpart\b|format)" SPACE
                            R"(+[a-z]:|shutdown\b|reboot\b))",
            quiet());
        VERIFY(re.ok());
        return re;
    }

    RE2 const& publish_pattern()
    {
        static RE2 const re(R"((?i)\b(?:git)" SPACE R"(+push|npm)" SPACE R"(+publish|pnpm)" SPACE
                            R"(+publish|yarn)" SPACE R"(+publish|bun)" SPACE R"(+publish|cargo)" SPACE
                            R"(+publish|docker)" SPACE R"(+push|gh)" SPACE R"(+pr)" SPACE R"(+create)\b)",
            quiet());
        VERIFY(re.ok());
        return re;
    }

    RE2 const& upload_pattern()
    {
        static RE2 const re(R"((?i)\b(?:scp|sftp|rsync)\b|\bcurl\b[^\n]*(?:)" SPACE R"(-d\b|)" SPACE
                            R"(--data(?:-binary|-raw|-urlencode)?\b|)" SPACE R"(-f\b|)" SPACE R"(--form\b|)" SPACE
                            R"(-t\b|)" SPACE R"(--upload-file\b))",
            quiet());
        VERIFY(re.ok());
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
        static RE2 const re(R"((?i))" COMMAND_START R"((?:sudo|doas|pkexec|runas(?:\.exe)?)\b)", quiet());
        VERIFY(re.ok());
        return re;
    }

    RE2 const& powershell_runas_pattern()
    {
        static RE2 const re(R"((?i)\bstart-process\b[^\n]*-verb)" SPACE R"(+runas\b)", quiet());
        VERIFY(re.ok());
        return re;
    }

    RE2 const& applescript_admin_pattern()
    {
        static RE2 const re(
            R"((?i)\bosascript\b[^\n]*\bwith)" SPACE R"(+administrator)" SPACE R"(+privileges\b)", quiet());
        VERIFY(re.ok());
        return re;
    }

    RE2 const& credential_path_pattern()
    {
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
        static RE2 const re(R"((?i)\b(?:cat|type|get-content|more|less|sed|awk|grep)\b[^\n]*(?:^|[)" WS
                            R"('"\\/])\.env(?:\.|\b))",
            quiet());
        VERIFY(re.ok());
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
    if (matches(command, credential_path_pattern()))
        return CredentialAccess::CredentialPath;
    if (matches(command, env_file_read_pattern()))
        return CredentialAccess::EnvFileRead;
    return std::nullopt;
}

} // namespace zephrin::agent::command_patterns
