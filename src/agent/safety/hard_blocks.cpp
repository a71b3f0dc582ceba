#include "agent/safety/hard_blocks.h"

#include "agent/runtime/runtime_settings.h"
#include "agent/safety/command_patterns.h"
#include "agent/text/text.h"
#include "base/error.h"

namespace zephrin::agent {

namespace {

    std::string block_text(std::string_view rest) { return assistant_display_name().append(rest); }

} // namespace

std::optional<std::string> elevation_block(std::string_view command)
{
    auto found = command_patterns::elevation(trim(command));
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
