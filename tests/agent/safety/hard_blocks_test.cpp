#include "agent/runtime/runtime_settings.h"
#include "agent/safety/hard_blocks.h"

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

class HardBlocks : public testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("TAVO_ASSISTANT_NAME");
        agent_runtime_settings_set({});
    }
    void TearDown() override { agent_runtime_settings_set({}); }
};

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
