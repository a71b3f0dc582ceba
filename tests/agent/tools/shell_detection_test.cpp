/*
 * Checks how the shell for commands is picked: an override first, then the programs on a search
 * path, then a fixed fallback. The fixture fills folders with small files of chosen names and
 * modes and hands them to the detector as an explicit path, so the shells installed on the machine
 * do not decide the result. The last test goes through the choice kept for the whole process
 * instead, so it must be the first in its process to ask for it, or the variable it sets comes too
 * late.
 */
#include "agent/tools/shell_detection.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace zephrin::agent;
namespace fs = std::filesystem;

namespace {

// Folders to put on a PATH, each holding the programs a test asks for.
class ShellDetection : public ::testing::Test {
protected:
    void SetUp() override { m_top = m_temp.path; }

    // The mode is set after writing because a stream creates files without execute permission.
    // Returns the full path, which is what the detector should report for a program found on the
    // path.
    std::string program(std::string const& folder, std::string const& name, fs::perms mode = fs::perms::owner_all)
    {
        fs::create_directories(m_top / folder);
        fs::path file = m_top / folder / name;
        std::ofstream(file) << "#!/bin/sh\n";
        fs::permissions(file, mode);
        return file.string();
    }
    std::string folder(std::string const& name) const { return (m_top / name).string(); }

    zephrin::test_support::TempDir m_temp { "zephrin-shells" };
    fs::path m_top;
};

} // namespace

TEST(ShellOverride, a_bare_name_or_a_path_naming_a_known_shell_is_taken)
{
    struct Case {
        char const* value;
        std::optional<PreferredShell> expected;
        char const* label;
    };
    // A bare name is trimmed and lower-cased, so "  PWSH " gives "pwsh", while a path is only
    // trimmed and keeps its spelling. The kind comes from the file name without ".exe"; another
    // ending such as bash.sh makes the name unknown.
    Case const cases[] = {
        { "  PWSH ", PreferredShell { "pwsh", true, ShellKind::PowerShell }, "PowerShell 7 (pwsh)" },
        { "bash", PreferredShell { "bash", false, ShellKind::Bash }, "bash (bash)" },
        { "PowerShell", PreferredShell { "powershell", false, ShellKind::PowerShell },
            "Windows PowerShell (powershell)" },
        { "cmd", PreferredShell { "cmd", false, ShellKind::Cmd }, "cmd (cmd)" },
        { "zsh", PreferredShell { "zsh", false, ShellKind::Bash }, "zsh (zsh)" },
        { "/opt/Tools/Zsh.EXE", PreferredShell { "/opt/Tools/Zsh.EXE", false, ShellKind::Bash },
            "zsh (/opt/Tools/Zsh.EXE)" },
        { "\t/usr/bin/sh\n", PreferredShell { "/usr/bin/sh", false, ShellKind::Bash }, "sh (/usr/bin/sh)" },
        { "/usr/local/bin/pwsh", PreferredShell { "/usr/local/bin/pwsh", true, ShellKind::PowerShell },
            "PowerShell 7 (/usr/local/bin/pwsh)" },
        { "fish", std::nullopt, "" },
        { "/usr/bin/nu.exe", std::nullopt, "" },
        { "/usr/bin/bash.sh", std::nullopt, "" },
        { " \t ", std::nullopt, "" },
        { "", std::nullopt, "" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.value);
        auto shell = resolve_shell(test.value);
        EXPECT_EQ(shell, test.expected);
        if (shell) {
            EXPECT_EQ(shell_label(*shell), test.label);
        }
    }
}

TEST(ShellOverride, the_stem_is_the_lower_cased_file_name_without_one_exe)
{
    // A backslash separates folders even on a POSIX system.
    EXPECT_EQ(shell_stem("C:\\Tools\\Zsh.EXE"), "zsh");
    EXPECT_EQ(shell_stem("/usr/bin/bash"), "bash");
    // Only the last ".exe" is cut, so the result is not a known shell name.
    EXPECT_EQ(shell_stem("pwsh.exe.exe"), "pwsh.exe");
    EXPECT_EQ(shell_stem(".exe"), "");
    EXPECT_EQ(shell_stem("/dir/"), "");
}

TEST_F(ShellDetection, the_first_of_bash_zsh_sh_and_pwsh_on_path_wins_by_name_then_by_folder)
{
    program("one", "zsh");
    std::string bash = program("two", "bash");
    // zsh lies in the earlier folder and bash in the later one. bash still wins, so the order of
    // names comes before the order of folders; the folder decides only once both hold a bash.
    std::string path = folder("one") + ":" + folder("two");
    EXPECT_EQ(detect_shell(std::nullopt, path), (PreferredShell { bash, false, ShellKind::Bash }));

    std::string earlier_bash = program("one", "bash");
    EXPECT_EQ(detect_shell(std::nullopt, path).program, earlier_bash);
}

TEST_F(ShellDetection, entries_that_cannot_run_or_are_relative_are_passed_over)
{
    program("plain", "bash", fs::perms::owner_read | fs::perms::owner_write);
    // Folders normally carry execute bits, so a check of the mode alone would take this one for a
    // program.
    fs::create_directories(m_top / "dirs" / "bash");
    std::string sh = program("last", "sh");
    // The empty entry and "." in the path below both mean the current folder, so it is moved to
    // where an entry named bash exists. The setting belongs to the whole process and is put back
    // before the result is compared.
    auto cwd = fs::current_path();
    fs::current_path(m_top / "dirs");
    auto shell = detect_shell(std::nullopt, folder("plain") + "::.:" + folder("dirs") + ":dirs:" + folder("last"));
    fs::current_path(cwd);
    // A non-executable file, a folder of that name, and the current folder are no shell.
    EXPECT_EQ(shell, (PreferredShell { sh, false, ShellKind::Bash }));
}

TEST_F(ShellDetection, pwsh_is_chosen_only_when_no_posix_shell_is_found)
{
    std::string pwsh = program("ps", "pwsh");
    EXPECT_EQ(detect_shell(std::nullopt, folder("ps")), (PreferredShell { pwsh, true, ShellKind::PowerShell }));
    std::string sh = program("posix", "sh");
    // pwsh comes first on the path and still loses to the sh behind it.
    EXPECT_EQ(detect_shell(std::nullopt, folder("ps") + ":" + folder("posix")).program, sh);
}

TEST_F(ShellDetection, an_override_wins_and_an_unknown_one_leaves_the_choice_to_path)
{
    std::string bash = program("bin", "bash");
    // The folder holds no pwsh, so an override is taken as given and not looked up on the path.
    EXPECT_EQ(detect_shell("pwsh", folder("bin")), (PreferredShell { "pwsh", true, ShellKind::PowerShell }));
    EXPECT_EQ(detect_shell("fish", folder("bin")).program, bash);
    EXPECT_EQ(detect_shell("   ", folder("bin")).program, bash);
}

TEST_F(ShellDetection, with_nothing_found_the_shell_every_posix_system_has_is_used)
{
    PreferredShell fallback { "/bin/sh", false, ShellKind::Bash };
    EXPECT_EQ(detect_shell(std::nullopt, std::nullopt), fallback);
    // The folder was never created, so a path entry that does not exist is passed over without an
    // error.
    EXPECT_EQ(detect_shell(std::nullopt, folder("empty")), fallback);
    EXPECT_EQ(shell_label(fallback), "sh (/bin/sh)");
}

TEST(PreferredShell, is_detected_once_and_later_environment_changes_are_not_seen)
{
    ::setenv("TAVO_SHELL", "pwsh", 1);
    PreferredShell const& first = preferred_shell();
    EXPECT_EQ(first, (PreferredShell { "pwsh", true, ShellKind::PowerShell }));
    ::setenv("TAVO_SHELL", "/bin/bash", 1);
    // Comparing addresses shows that the same stored object comes back, not an equal one detected
    // again.
    EXPECT_EQ(&preferred_shell(), &first);
    EXPECT_EQ(preferred_shell().program, "pwsh");
    EXPECT_EQ(shell_label(), "PowerShell 7 (pwsh)");
    ::unsetenv("TAVO_SHELL");
}
