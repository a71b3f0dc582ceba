#include "agent/safety/known_secrets.h"
#include "base/text/base64.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace zephrin;
using namespace zephrin::agent;
namespace fs = std::filesystem;

namespace {

std::string const REDACTED = "[REDACTED BY TAVO]";
std::string const TOKEN = "s3cr3t-T0ken-4f9a21";
std::string const DSN = "postgres://app:Wq8x7Zp2@db/app";

// A private key in the armour ssh-keygen writes; its body lines are what must not leak.
std::string const KEY_LINES[] = {
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
    "QyNTUxOQAAACDxv3LqV9Zq1mPXkT0fJ8aKc2n7YQ4bR6uWm3sH5eL0dQAAAJiN1rT2jda0",
    "9gAAAAtzc2gtZWQyNTUxOQAAACDxv3LqV9Zq1mPXkT0fJ8aKc2n7YQ4bR6uWm3sH5eL0dQ",
};

std::string reversed(std::string text) { return std::string(text.rbegin(), text.rend()); }

std::string rev_lines(std::string const& text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out += reversed(text.substr(at, end - at));
        if (end < text.size())
            out += '\n';
        at = end + 1;
    }
    return out;
}

// base64 as the command writes it: lines of 76 characters.
std::string wrapped_base64(std::string const& bytes)
{
    auto encoded = base64_encode(bytes);
    std::string out;
    for (size_t at = 0; at < encoded.size(); at += 76)
        out += encoded.substr(at, 76) + "\n";
    return out;
}

class KnownSecretsTest : public testing::Test {
protected:
    void SetUp() override
    {
        test_support::write_file_text(m_work / ".env",
            "# settings\nAPI_TOKEN=" + TOKEN + "\nexport DATABASE_URL=\"" + DSN
                + "\"\nPORT=8080\nDEBUG=true\n"
                  "NODE_ENV=production\nHOST=localhost\nPASSPHRASE=correcthorsebatterystaple\n");
        std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
        for (auto const& line : KEY_LINES)
            key += line + "\n";
        key += "-----END OPENSSH PRIVATE KEY-----\n";
        m_key = key;
        test_support::write_file_text(m_home.path / ".ssh" / "id_ed25519", key);
        test_support::write_file_text(m_home.path / ".ssh" / "id_ed25519.pub", "ssh-ed25519 AAAAC3Nza user@host\n");
    }

    std::string redact(std::string const& text) const { return redact_known_secrets(text, m_work.string()); }

    test_support::TempDir m_temp { "zephrin-known" };
    test_support::TempDir m_home { "zephrin-known-home" };
    test_support::ScopedEnv m_home_variable { "HOME", m_home.path.string() };
    fs::path m_work = m_temp.path / "work";
    std::string m_key;
};

} // namespace

TEST_F(KnownSecretsTest, a_secret_in_tool_output_is_redacted_in_every_form_a_command_may_give_it)
{
    std::string const env_text = "API_TOKEN=" + TOKEN + "\n";
    struct Case {
        std::string output;
        std::string leaked;
    };
    Case const cases[] = {
        { "found: " + TOKEN + " (line 2)", TOKEN },
        { "x " + reversed(TOKEN) + " y", reversed(TOKEN) },
        { base64_encode(TOKEN), base64_encode(TOKEN) },
        // base64 of a whole file puts the value at any offset in a group of three.
        { wrapped_base64(env_text), base64_encode(env_text).substr(16, 20) },
        { wrapped_base64("#" + env_text), base64_encode("#" + env_text).substr(16, 20) },
        { wrapped_base64("##" + env_text), base64_encode("##" + env_text).substr(16, 20) },
        { reversed(base64_encode(TOKEN)), reversed(base64_encode(TOKEN)) },
        { "url " + DSN, "Wq8x7Zp2@db" },
        // A value cut by a line break, as fold or a wrapped listing leaves it.
        { TOKEN.substr(0, 7) + "\n" + TOKEN.substr(7), TOKEN.substr(7) },
        // The SSH key's body: its lines reversed, joined, or the file in base64.
        { rev_lines(m_key), reversed(KEY_LINES[1]) },
        { KEY_LINES[0] + KEY_LINES[1] + KEY_LINES[2], KEY_LINES[1] },
        { reversed(KEY_LINES[0] + KEY_LINES[1] + KEY_LINES[2]), reversed(KEY_LINES[1]) },
        { wrapped_base64(m_key), base64_encode(m_key).substr(120, 40) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.output);
        auto redacted = redact(c.output);
        EXPECT_NE(redacted.find(REDACTED), std::string::npos) << redacted;
        EXPECT_EQ(redacted.find(c.leaked), std::string::npos) << redacted;
    }
}

TEST_F(KnownSecretsTest, short_values_public_keys_and_ordinary_text_stay)
{
    for (std::string const text : { "listening on 8080, debug true", "ssh-ed25519 AAAAC3Nza user@host",
             "build finished in 3.2 s\nall 48 tests passed\n", "",
             // A value that is one plain word names a setting.
             "deployed to production on localhost" }) {
        EXPECT_EQ(redact(text), text);
    }
    EXPECT_EQ(redact("token " + TOKEN + " and more"), "token " + REDACTED + " and more");
    EXPECT_EQ(redact("pass correcthorsebatterystaple"), "pass " + REDACTED);
}

TEST_F(KnownSecretsTest, a_changed_or_new_env_file_is_read_again)
{
    std::string const first = "first-value-123456";
    std::string const second = "second-value-987654";
    std::string const nested = "nested-value-555555";
    test_support::write_file_text(m_work / "svc" / ".env.local", "KEY=" + first + "\n");
    EXPECT_EQ(redact(first), REDACTED);
    test_support::write_file_text(m_work / "svc" / ".env.local", "KEY=" + second + "\n");
    EXPECT_EQ(redact(second), REDACTED);
    EXPECT_EQ(redact(first), first);
    test_support::write_file_text(m_work / "svc" / "deeper" / ".env", "OTHER='" + nested + "'\n");
    EXPECT_EQ(redact(nested), REDACTED);
    // Build and dependency folders hold others' files, not the workspace's secrets.
    test_support::write_file_text(m_work / "node_modules" / "pkg" / ".env", "X=package-value-1234\n");
    EXPECT_EQ(redact("package-value-1234"), "package-value-1234");
}

// Values as the common .env readers give them, with the text as written beside a value
// that reads otherwise.
TEST(KnownSecretsParsing, env_values_are_read_as_env_readers_read_them)
{
    struct Case {
        char const* text;
        std::vector<std::string> values;
    };
    std::vector<Case> const cases = {
        { "FOXTROT=\"fOx9\\\"trot9Secret0006\"\n", { "fOx9\"trot9Secret0006", "fOx9\\\"trot9Secret0006" } },
        { "GOLF: golf-value-0007\n", { "golf-value-0007" } },
        { "export\tHOTEL: 'hotel value' # note\n", { "hotel value" } },
        { "INDIA='it\\'s \\\\ here'\n", { "it's \\ here", "it\\'s \\\\ here" } },
        { "JULIET=\"two\\nlines\\tand \\x\"\n", { "two\nlines\tand \\x", "two\\nlines\\tand \\x" } },
        { "KILO=\"first\nsecond\"\nLIMA=after\n", { "first\nsecond", "after" } },
        { "MIKE=\"never closed\nNOVEMBER=next\n", { "never closed", "next" } },
        { "OSCAR=pass#word # comment\n", { "pass#word" } },
        { "  # PAPA=commented\n=no-key\nQUEBEC\n", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(env_file_values(c.text), c.values);
    }
}

TEST_F(KnownSecretsTest, a_value_with_an_escaped_quote_or_after_a_colon_is_redacted)
{
    test_support::write_file_text(m_work / ".env", "FOXTROT=\"fOx9\\\"trot9Secret0006\"\nGOLF: golf9Secret0007\n");
    EXPECT_EQ(redact("fOx9\"trot9Secret0006"), REDACTED);
    EXPECT_EQ(redact("FOXTROT=\"fOx9\\\"trot9Secret0006\""), "FOXTROT=\"" + std::string(REDACTED) + "\"");
    EXPECT_EQ(redact("golf9Secret0007"), REDACTED);
}

TEST(KnownSecretsParsing, env_values_and_key_lines_are_read_as_the_files_hold_them)
{
    EXPECT_EQ(env_file_values("A=1\n# B=2\nexport C=\"quoted value\"\nD='single' # note\nE=bare # comment\r\nF\n"
                              "  G = spaced  \n"),
        (std::vector<std::string> { "1", "quoted value", "single", "bare", "spaced" }));
    EXPECT_EQ(private_key_lines("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAAAline1\r\nBBBBline2\n"
                                "-----END RSA PRIVATE KEY-----\nafter\n-----BEGIN CERTIFICATE-----\nCCCC\n"),
        (std::vector<std::string> { "AAAAline1", "BBBBline2" }));
}
