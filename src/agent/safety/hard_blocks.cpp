#include "agent/safety/hard_blocks.h"

#include "agent/runtime/runtime_settings.h"
#include "agent/safety/command_forms.h"
#include "agent/safety/command_patterns.h"
#include "agent/text/text.h"
#include "base/error.h"

namespace zephrin::agent {

namespace {

    std::string block_text(std::string_view rest) { return assistant_display_name().append(rest); }

} // namespace

std::optional<std::string> elevation_block(std::string_view command)
{
    auto const trimmed = trim(command);
    auto found = command_patterns::elevation(trimmed);
    if (!found)
        found = command_patterns::elevation(command_form_lines(trimmed));
    if (!found)
        return std::nullopt;
    switch (*found) {
    case command_patterns::Elevation::SudoLike:
        return block_text(" non esegue comandi come amministratore. Completa questa operazione tramite un flusso di "
                          "sistema dedicato.");
    case command_patterns::Elevation::PowerShellRunAs:
        return block_text(" non può avviare PowerShell con privilegi di amministratore.");
    case command_patterns::Elevation::AppleScriptAdmin:
        return block_text(" non può richiedere privilegi di amministratore tramite AppleScript.");
    }
    VERIFY_NOT_REACHED();
}

std::optional<std::string> credential_block(std::string_view command)
{
    auto found = command_patterns::credential_access(command);
    if (!found)
        found = command_patterns::credential_access(command_form_lines(command));
    // Any command that reads a .env file by name, not only the reading tools the pattern
    // lists: head, base64 and cp read it just as well.
    if (!found && reads_env_file_by_name(command))
        found = command_patterns::CredentialAccess::EnvFileRead;
    if (!found)
        return std::nullopt;
    switch (*found) {
    case command_patterns::CredentialAccess::CredentialPath:
        return block_text(" ha bloccato l\u2019accesso diretto a credenziali o chiavi private.");
    case command_patterns::CredentialAccess::EnvFileRead:
        return block_text(" ha bloccato la lettura diretta di un file .env.");
    }
    VERIFY_NOT_REACHED();
}

std::optional<std::string> bash_hard_block(std::string_view command)
{
    if (auto text = elevation_block(command))
        return text;
    return credential_block(command);
}

} // namespace zephrin::agent
