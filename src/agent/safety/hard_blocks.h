#pragma once

#include <optional>
#include <string>
#include <string_view>

// Shell commands the agent never runs, whatever the permission mode: those that ask for
// administrator rights and those that read credentials, private keys or .env files
// directly. The answer is the text the user sees instead of the command's output, in
// Italian, naming the assistant by its display name as it stands at the call.
namespace zephrin::agent {

// sudo-like launchers at the start of a command, Start-Process -Verb RunAs, and
// osascript "with administrator privileges", looked for in that order in the trimmed
// command.
std::optional<std::string> elevation_block(std::string_view command);

// Credential folders and files under the home folder, SSH private keys, the shadow and
// sudoers files, the npmrc, pypirc and netrc files; then a .env file read by a reading
// or searching tool. The command is read as given.
std::optional<std::string> credential_block(std::string_view command);

// The check of a bash call before any permission question: elevation first, then
// credentials.
std::optional<std::string> bash_hard_block(std::string_view command);

} // namespace zephrin::agent
