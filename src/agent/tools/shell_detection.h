#pragma once

#include <optional>
#include <string>
#include <string_view>

// The one shell every command of the agent's shell tool runs through, chosen once per
// process: the shell TAVO_SHELL names, else the first of bash, zsh, sh and pwsh found on
// PATH, else /bin/sh. The PowerShell and cmd kinds exist because an override may name
// them; where they cannot run here the shell tool still writes their script text and
// arguments, and the start fails as any missing program does.
namespace zephrin::agent {

enum class ShellKind {
    // A POSIX shell: bash, zsh or sh.
    Bash,
    // PowerShell 7 (pwsh) or Windows PowerShell.
    PowerShell,
    Cmd,
};

struct PreferredShell {
    // A full path as found or as the override wrote it, or a bare name the child start
    // looks up on PATH.
    std::string program;
    // PowerShell 7 rather than Windows PowerShell; false for every other kind.
    bool is_pwsh = false;
    ShellKind kind = ShellKind::Bash;

    bool operator==(PreferredShell const&) const = default;
};

// The process-wide shell, detected on the first call from the environment of that moment
// (concurrent first callers wait for the one detection) and never again.
PreferredShell const& preferred_shell();

// The label of the preferred shell, for the system prompt and the shell tool's texts.
std::string shell_label();
std::string shell_label(PreferredShell const&);

// The detection itself, from the given TAVO_SHELL and PATH values (none when unset).
PreferredShell detect_shell(std::optional<std::string_view> tavo_shell, std::optional<std::string_view> path_variable);

// The shell an override names: "bash", "pwsh", "powershell" or "cmd" in any case, or a path
// whose file name names a known shell (kept as written, not checked for existence). None
// for a blank value or an unknown shell.
std::optional<PreferredShell> resolve_shell(std::string_view tavo_shell);

// The file name after the last "/" or "\", lower-cased, without one ".exe" ending.
std::string shell_stem(std::string_view program);

// The first executable regular file of that name in PATH's absolute folders, as
// "{folder}/{name}". Empty and relative entries are skipped: a shell picked from the
// current folder would be whatever the workspace put there.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_variable);

} // namespace zephrin::agent
