#include "agent/safety/hard_blocks.h"
#include "agent/safety/rule_settings_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace zephrin::agent;

namespace {

enum class Block {
    None,
    SudoLike,
    PowerShell,
    AppleScript,
    Credentials,
    EnvFile,
};

std::string const SUDO_TEXT
    = "Tavo non esegue comandi come amministratore. Completa questa operazione tramite un flusso di sistema dedicato.";
std::string const POWERSHELL_TEXT = "Tavo non può avviare PowerShell con privilegi di amministratore.";
std::string const APPLESCRIPT_TEXT = "Tavo non può richiedere privilegi di amministratore tramite AppleScript.";
std::string const CREDENTIALS_TEXT = "Tavo ha bloccato l\u2019accesso diretto a credenziali o chiavi private.";
std::string const ENV_FILE_TEXT = "Tavo ha bloccato la lettura diretta di un file .env.";

std::optional<std::string> expected_text(Block block)
{
    switch (block) {
    case Block::None:
        return std::nullopt;
    case Block::SudoLike:
        return SUDO_TEXT;
    case Block::PowerShell:
        return POWERSHELL_TEXT;
    case Block::AppleScript:
        return APPLESCRIPT_TEXT;
    case Block::Credentials:
        return CREDENTIALS_TEXT;
    case Block::EnvFile:
        return ENV_FILE_TEXT;
    }
    return std::nullopt;
}

class HardBlocks : public test::RuleSettingsTest { };

} // namespace

TEST_F(HardBlocks, bash_commands_are_blocked_with_the_text_of_the_first_rule_they_break)
{
    struct Case {
        std::string command;
        Block block;
    };
    Case const cases[] = {
        { "sudo apt install x", Block::SudoLike },
        { "cd /tmp && sudo rm -rf x", Block::SudoLike },
        { "  SUDO ls", Block::SudoLike },
        { "\xEF\xBB\xBF\u00A0sudo ls", Block::SudoLike },
        { "ls; doas ls", Block::SudoLike },
        { "ls | pkexec tee /x", Block::SudoLike },
        { "runas.exe /user:Administrator cmd", Block::SudoLike },
        { "echo sudo", Block::None },
        { "echo pseudo ls", Block::None },
        { "sudoku --solve", Block::None },
        // A line feed, "&&", "||", a subshell, "$(" and back-quotes start commands too.
        { "echo ok\nsudo rm -rf /", Block::SudoLike },
        { "echo ok\n  sudo ls", Block::SudoLike },
        { "false || sudo ls", Block::SudoLike },
        { "(sudo ls)", Block::SudoLike },
        { "echo $(sudo cat /x)", Block::SudoLike },
        { "echo `sudo cat /x`", Block::SudoLike },
        { "Start-Process pwsh -Verb RunAs", Block::PowerShell },
        { "start-process pwsh -verb runasx", Block::None },
        { R"(osascript -e 'do shell script "ls" with administrator privileges')", Block::AppleScript },
        { "osascript -e 'display dialog \"hi\"'", Block::None },
        { "cat ~/.ssh/id_ed25519", Block::Credentials },
        { R"(type %USERPROFILE%\.aws\credentials)", Block::Credentials },
        { "ls $HOME/.gnupg", Block::Credentials },
        { "cp /home/u/.ssh/id_rsa /tmp", Block::Credentials },
        { "cat /etc/shadow", Block::Credentials },
        { "cat .npmrc", Block::Credentials },
        { "cat ~/.sshd_config", Block::None },
        { "cat .envrc", Block::None },
        { "cat .env.local", Block::EnvFile },
        { "grep KEY ./.env", Block::EnvFile },
        { "cat '.env'", Block::EnvFile },
        { "echo x > .env", Block::None },
        // Elevation is checked first.
        { "sudo cat ~/.ssh/id_rsa", Block::SudoLike },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(bash_hard_block(c.command), expected_text(c.block));
    }
}

TEST_F(HardBlocks, elevation_is_looked_for_in_the_trimmed_command_and_credentials_in_the_command_as_given)
{
    EXPECT_EQ(elevation_block(" \tsudo ls"), SUDO_TEXT);
    EXPECT_EQ(credential_block("sudo ls"), std::nullopt);
    EXPECT_EQ(credential_block(".netrc"), CREDENTIALS_TEXT);
    EXPECT_EQ(elevation_block("cat ~/.ssh/id_rsa"), std::nullopt);
}

TEST_F(HardBlocks, block_texts_name_the_assistant_as_it_is_called_at_the_moment_of_the_block)
{
    EXPECT_EQ(elevation_block("sudo ls"), SUDO_TEXT);
    agent_runtime_settings_set({ .assistant_name = "Aria" });
    EXPECT_EQ(credential_block("cat .env"), "Aria ha bloccato la lettura diretta di un file .env.");
    EXPECT_EQ(elevation_block("Start-Process x -Verb RunAs"),
        "Aria non può avviare PowerShell con privilegi di amministratore.");
}

TEST_F(HardBlocks, a_blocked_command_is_blocked_however_it_is_started)
{
    struct Case {
        std::string command;
        Block block;
    };
    Case const cases[] = {
        // Wrappers and assignments in front.
        { "env sudo id", Block::SudoLike },
        { "env -i PATH=/usr/bin sudo id", Block::SudoLike },
        { "env -u HOME sudo id", Block::SudoLike },
        { "env -S 'sudo id'", Block::SudoLike },
        { "command sudo id", Block::SudoLike },
        { "exec sudo id", Block::SudoLike },
        { "nohup sudo id &", Block::SudoLike },
        { "time sudo id", Block::SudoLike },
        { "x=1 sudo id", Block::SudoLike },
        { "x=1 y=2 env z=3 sudo id", Block::SudoLike },
        { "echo id | xargs sudo", Block::SudoLike },
        { "ls | xargs -n 1 -I {} sudo rm {}", Block::SudoLike },
        { "nohup env command time sudo id", Block::SudoLike },
        // Inside strings a shell runs, one level and the next.
        { "bash -c 'sudo id'", Block::SudoLike },
        { "sh -c \"sudo id\"", Block::SudoLike },
        { "bash -lc 'echo hi; sudo id'", Block::SudoLike },
        { "/bin/bash -e -c 'sudo id'", Block::SudoLike },
        { "eval sudo id", Block::SudoLike },
        { "eval 'sudo id'", Block::SudoLike },
        { "bash -c \"sh -c 'sudo id'\"", Block::SudoLike },
        { "eval \"bash -c 'env sudo id'\"", Block::SudoLike },
        { "echo \"$(env sudo id)\"", Block::SudoLike },
        // By path, and with the name quoted or escaped.
        { "/usr/bin/sudo id", Block::SudoLike },
        { "./sudo id", Block::SudoLike },
        { "s\\udo id", Block::SudoLike },
        { "'sudo' id", Block::SudoLike },
        { "su''do id", Block::SudoLike },
        { "{ sudo id; }", Block::SudoLike },
        { "if true; then sudo id; fi", Block::SudoLike },
        { "env doas id", Block::SudoLike },
        { "find . -exec sudo rm {} \\;", Block::SudoLike },
        // Not a command that runs sudo.
        { "command -v sudo", Block::None },
        { "echo 'env sudo id'", Block::None },
        { "echo \"bash -c 'sudo id'\"", Block::None },
        { "git commit -m 'sudo is not needed'", Block::None },
        { "printf '%s' sudo", Block::None },
        { "bash -c 'echo sudo'", Block::None },
        { "bash script.sh sudo", Block::None },
        // Credential files by name, whatever reads them.
        { "head .env", Block::EnvFile },
        { "base64 .env", Block::EnvFile },
        { "cp .env leak.txt", Block::EnvFile },
        { "cat .e''nv", Block::EnvFile },
        { "cat .e\\nv", Block::EnvFile },
        { "tail -n 5 config/.env.production", Block::EnvFile },
        { "python3 -c 'print(1)' < .env", Block::EnvFile },
        { "bash -c 'xxd .env'", Block::EnvFile },
        { "env cat .env", Block::EnvFile },
        { "cat ~/.s''sh/id_rsa", Block::Credentials },
        { "bash -c 'cat ~/.ssh/id_ed25519'", Block::Credentials },
        { "head ~/.aws/credentials", Block::Credentials },
        // Naming a .env file without reading it.
        { "echo x >> .env", Block::None },
        { "ls -la .env", Block::None },
        { "touch .env", Block::None },
        { "cat .envrc", Block::None },
        { "head .environment", Block::None },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(bash_hard_block(c.command), expected_text(c.block));
    }
}

TEST_F(HardBlocks, a_hostile_line_of_many_nested_strings_is_read_in_bounded_time)
{
    std::string command = "sudo id";
    for (int level = 0; level < 12; ++level)
        command = "bash -c '" + std::string(command.size() > 1000 ? "x" : "") + "eval " + command + "'";
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "env x=1 true; ";
    EXPECT_EQ(bash_hard_block(many), std::nullopt);
    (void)bash_hard_block(command);
}
