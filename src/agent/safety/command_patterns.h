#pragma once

#include <optional>
#include <string_view>
#include <vector>

// The fixed patterns through which the safety layer reads a shell command. Every
// question matches anywhere in the text; the patterns are made from the program table's
// facts (program_facts.h), compiled once per process on first use and shared read-only
// by all threads. Matching is linear in the length of
// the command, so a hostile command cannot stall the check.
//
// A command "starts" at the beginning of the text and after a line feed, ";", "&", "|",
// "(" (so "$(" too) or a back-quote, with any white space in between: the destructive
// and elevation questions look for their words only there.
namespace zephrin::agent::command_patterns {

// Recursive forced deletion, git clean, git reset --hard, formatting, diskpart,
// shutdown and reboot at the start of a command.
bool is_destructive(std::string_view command);

// Pushes, package publication and pull-request creation.
bool is_publish(std::string_view command);

// scp, sftp, rsync, and curl with a request body, a form or an upload option.
bool is_upload(std::string_view command);

// Download and transfer tools and package-manager operations that reach the network.
bool is_network(std::string_view command);

// Each http or https address in the text, left to right, as written.
std::vector<std::string_view> urls(std::string_view command);

enum class Elevation {
    SudoLike,
    PowerShellRunAs,
    AppleScriptAdmin,
};

// The first of the three elevation forms the command matches, in the order above.
std::optional<Elevation> elevation(std::string_view command);

enum class CredentialAccess {
    CredentialPath,
    EnvFileRead,
};

// A credential folder or file named in the command, else a reading or searching tool
// followed on the same line by a .env file.
std::optional<CredentialAccess> credential_access(std::string_view command);

} // namespace zephrin::agent::command_patterns
