#pragma once

#include "agent/safety/command_forms.h"

#include <optional>
#include <string>
#include <string_view>

// Shell commands the agent never runs, whatever the permission mode: those that ask for
// administrator rights and those that read credentials, private keys or .env files
// directly. The answer is the text the user sees instead of the command's output, in
// Italian, naming the assistant by its display name as it stands at the call.
//
// The rules judge what the command does, not how it is spelt: each is put to the text as
// written and to every command the line would run as the shared reader decodes it
// (command_forms.h). Where the line holds a command the reader cannot read for certain,
// the rules also apply to every literal word in it: a script or a stream that names sudo
// or a .env file is blocked even where its meaning cannot be followed.
//
// `cwd` is the folder the command runs in. When it is given, a word is also judged by
// the files it names there: the matches of a pattern ("cat .en?"), and the file a word
// names once its links resolve (a link to .env is a .env file, a link to sudo is sudo).
// Those checks make blocking file-system calls on the calling thread.
namespace zephrin::agent {

// sudo-like launchers (sudo, doas, pkexec, runas, su, and copies or links of them made
// by the same line) at the start of a command, Start-Process -Verb RunAs, and osascript
// "with administrator privileges", looked for in that order in the trimmed command.
std::optional<std::string> elevation_block(std::string_view command, std::string_view cwd = {});

// Credential folders and files under the home folder, SSH private keys, the shadow and
// sudoers files, the npmrc, pypirc and netrc files; then a .env file read by any command
// (dd if=.env, an interpreter, a redirection). The command is read as given.
std::optional<std::string> credential_block(std::string_view command, std::string_view cwd = {});

// The check of a bash call before any permission question: elevation first, then
// credentials.
std::optional<std::string> bash_hard_block(std::string_view command, std::string_view cwd = {});

// The two rules over a line already read (read_command_line of `trimmed`), for a caller
// that judges the line once (shell_judgement.h).
std::optional<std::string> elevation_block(
    std::string_view trimmed, CommandReading const& reading, std::string_view cwd);
std::optional<std::string> credential_block(
    std::string_view command, CommandReading const& reading, std::string_view cwd);

} // namespace zephrin::agent
