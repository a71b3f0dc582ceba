/*
 * Turns an override value and a PATH value into one program path with its shell kind. An override
 * is judged by its file-name stem alone, while PATH candidates are tested on disk, so a mistyped
 * override path surfaces only when the child starts. Detection takes both values as arguments and
 * reads no environment itself; preferred_shell feeds it the real variables once and keeps the
 * result, which the label without arguments then describes.
 */
#include "agent/tools/shell_detection.h"

#include "agent/text/text.h"
#include "base/error.h"
#include "base/process/process.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::agent {

namespace {

    // A variable whose value is no UTF-8 counts as unset, as it would for a program that
    // reads its environment as Unicode.
    std::optional<std::string> unicode_variable(char const* name)
    {
        auto value = process::environment_variable(name);
        if (value && !unicode::is_valid_utf8(*value))
            return std::nullopt;
        return value;
    }

    // `program` passes through untouched; only the stem decides the kind. The stem must already be
    // lower-cased and free of ".exe", since the comparisons are exact.
    std::optional<PreferredShell> shell_of_stem(std::string_view stem, std::string program)
    {
        if (stem == "sh" || stem == "zsh" || stem == "bash")
            return PreferredShell { std::move(program), false, ShellKind::Bash };
        if (stem == "pwsh")
            return PreferredShell { std::move(program), true, ShellKind::PowerShell };
        if (stem == "powershell")
            return PreferredShell { std::move(program), false, ShellKind::PowerShell };
        if (stem == "cmd")
            return PreferredShell { std::move(program), false, ShellKind::Cmd };
        return std::nullopt;
    }

} // namespace

std::string shell_stem(std::string_view program)
{
    // Both separators count on every platform: "C:\Tools\PWSH.EXE" gives "pwsh". A value ending in
    // a separator gives an empty stem, which names no shell.
    auto slash = program.find_last_of("/\\");
    std::string stem = unicode::to_lower(slash == std::string_view::npos ? program : program.substr(slash + 1));
    if (stem.size() >= 4 && stem.ends_with(".exe"))
        stem.resize(stem.size() - 4);
    return stem;
}

std::optional<PreferredShell> resolve_shell(std::string_view tavo_shell)
{
    std::string_view value = trim(tavo_shell);
    if (value.empty())
        return std::nullopt;
    // Lower-casing makes "Bash" start as "bash", which a case-sensitive PATH lookup can find. Any
    // other value keeps its spelling, because changing the case of a path could name another file.
    std::string lowered = unicode::to_lower(value);
    // The bare names a user types; the child start looks them up on PATH.
    if (lowered == "bash" || lowered == "pwsh" || lowered == "powershell" || lowered == "cmd")
        return shell_of_stem(lowered, lowered);
    return shell_of_stem(shell_stem(value), std::string(value));
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_variable)
{
    for (auto folder : ascii::split(path_variable, ':')) {
        // A NUL would cut the path short in the system calls below, so the file tested would
        // differ from the string returned.
        if (!folder.starts_with('/') || folder.find('\0') != std::string_view::npos)
            continue;
        std::string candidate(folder);
        if (!candidate.ends_with('/'))
            candidate += '/';
        candidate += name;
        struct stat info { };
        // stat follows links, so a link to a regular file counts. The regular-file test is needed
        // because folders usually carry execute permission too.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

PreferredShell detect_shell(std::optional<std::string_view> tavo_shell, std::optional<std::string_view> path_variable)
{
    if (tavo_shell) {
        // A blank or unknown override is no error; the search goes on as if it were unset.
        if (auto shell = resolve_shell(*tavo_shell))
            return *shell;
    }
    if (path_variable) {
        // The name outranks the folder order: bash in PATH's last folder wins over zsh in its
        // first.
        for (std::string_view name : { "bash", "zsh", "sh" }) {
            if (auto found = find_on_path(name, *path_variable))
                return PreferredShell { std::move(*found), false, ShellKind::Bash };
        }
        if (auto found = find_on_path("pwsh", *path_variable))
            return PreferredShell { std::move(*found), true, ShellKind::PowerShell };
    }
    // Every POSIX system has this one, whatever PATH says.
    return PreferredShell { "/bin/sh", false, ShellKind::Bash };
}

PreferredShell const& preferred_shell()
{
    // A function-local static: the first caller detects, concurrent first callers wait.
    static PreferredShell const shell = [] {
        // These strings must outlive the views passed below; the result owns its program text, so
        // nothing points back at them.
        auto tavo_shell = unicode_variable("TAVO_SHELL");
        auto path_variable = unicode_variable("PATH");
        return detect_shell(tavo_shell ? std::optional<std::string_view>(*tavo_shell) : std::nullopt,
            path_variable ? std::optional<std::string_view>(*path_variable) : std::nullopt);
    }();
    return shell;
}

std::string shell_label(PreferredShell const& shell)
{
    switch (shell.kind) {
    case ShellKind::Bash:
        // The shell's own name: a label that said Git Bash would tell the model it runs on
        // Windows.
        return fmt::format("{} ({})", shell_stem(shell.program), shell.program);
    case ShellKind::PowerShell:
        return fmt::format("{} ({})", shell.is_pwsh ? "PowerShell 7" : "Windows PowerShell", shell.program);
    case ShellKind::Cmd:
        return fmt::format("cmd ({})", shell.program);
    }
    VERIFY_NOT_REACHED();
}

std::string shell_label() { return shell_label(preferred_shell()); }

} // namespace zephrin::agent
