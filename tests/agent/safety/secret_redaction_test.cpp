#include "agent/safety/secret_redaction.h"

#include <gtest/gtest.h>

#include <string>

using namespace zephrin::agent;

namespace {

std::string const MARK { REDACTION_MARK };

std::string pem(std::string_view label, std::string_view body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nAmYwggJiAgEAAoGB")
{
    return "-----BEGIN " + std::string(label) + "-----\n" + std::string(body) + "\n-----END " + std::string(label)
        + "-----";
}

std::string const JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
std::string const OPENAI_KEY = "sk-proj-abcdefghijklmnopqrstuvwx";
std::string const GITHUB_CLASSIC = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
std::string const GITHUB_FINE = "github_pat_11ABCDEFG0abcdefghijklmnopqrstuvwxyz_0123";
std::string const AWS_KEY_ID = "AKIAIOSFODNN7EXAMPLE";
std::string const SLACK = "xoxb-123456789012-abcdefghijkl";

} // namespace

TEST(SecretRedaction, private_key_blocks_of_any_label_become_one_mark_and_the_prose_around_them_stays)
{
    for (auto label :
        { "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "OPENSSH PRIVATE KEY", "ENCRYPTED PRIVATE KEY" }) {
        SCOPED_TRACE(label);
        EXPECT_EQ(redact_secrets("before\n" + pem(label) + "\nafter"), "before\n" + MARK + "\nafter");
    }
    EXPECT_EQ(redact_secrets(pem("RSA PRIVATE KEY") + " kept " + pem("PRIVATE KEY")), MARK + " kept " + MARK);
    // The END line may carry another label; the nearest one closes the block.
    EXPECT_EQ(redact_secrets("-----BEGIN EC PRIVATE KEY-----\nx\n-----END PRIVATE KEY----- tail"), MARK + " tail");

    for (auto const& unchanged : { pem("CERTIFICATE"), pem("PUBLIC KEY"), pem("rsa private key"),
             std::string("-----BEGIN RSA PRIVATE KEY-----\nno end line") }) {
        SCOPED_TRACE(unchanged);
        EXPECT_EQ(redact_secrets(unchanged), unchanged);
    }
}

TEST(SecretRedaction, tokens_are_replaced_where_they_stand_as_whole_words)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    Case const cases[] = {
        { "Authorization: Bearer " + JWT, "Authorization: Bearer " + MARK },
        { "token=" + JWT + "x.", "token=" + MARK + "." },
        { "eyJshort.abcdefghijkl.abcdefghijkl", "eyJshort.abcdefghijkl.abcdefghijkl" },
        { "key " + OPENAI_KEY + " end", "key " + MARK + " end" },
        { "task-abcdefghijklmnopqrstuvwxyz", "task-abcdefghijklmnopqrstuvwxyz" },
        { "sk-short", "sk-short" },
        { GITHUB_CLASSIC, MARK },
        { "(" + GITHUB_FINE + ")", "(" + MARK + ")" },
        { "id " + AWS_KEY_ID + ".", "id " + MARK + "." },
        // Exactly 16 characters, then a word boundary.
        { "id " + AWS_KEY_ID + "X", "id " + AWS_KEY_ID + "X" },
        { "id " + AWS_KEY_ID + "1", "id " + AWS_KEY_ID + "1" },
        { "akiaiosfodnn7example", "akiaiosfodnn7example" },
        { SLACK + "\n", MARK + "\n" },
        { "xoxz-123456789012-abcdefghijkl", "xoxz-123456789012-abcdefghijkl" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_secrets(c.text), c.expected);
    }
}

TEST(SecretRedaction, credentials_lose_their_value_and_keep_the_key_option_or_user_that_names_them)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    Case const cases[] = {
        { "API_KEY=abcdefgh", "API_KEY=" + MARK },
        { "PASSWORD=abcdefg", "PASSWORD=abcdefg" },
        { "x-api-key: abcdefgh", "x-api-key: " + MARK },
        { "Access-Token  =\t'abcdefgh12'", "Access-Token  =\t" + MARK },
        { R"(auth_token: "abcdefgh12" rest)", "auth_token: " + MARK + " rest" },
        { R"(secret: "abc defgh ijkl")", R"(secret: "abc defgh ijkl")" },
        { R"(secret="abcdefghij)", R"(secret="abcdefghij)" },
        { "passwd=abcdefgh;next=1", "passwd=" + MARK + ";next=1" },
        { "credential:abcdefghij,more", "credential:" + MARK + ",more" },
        { "password\u00A0=\u3000abcdefgh", "password\u00A0=\u3000" + MARK },
        { "apikey=abcdefgh apiKey=abcdefgh", "apikey=" + MARK + " apiKey=" + MARK },
        // Keys glued to other word characters are not keys.
        { "x_api_key=abcdefgh", "x_api_key=abcdefgh" },
        { "secret_key=abcdefgh", "secret_key=abcdefgh" },
        { "client_secret=abcdefgh", "client_secret=abcdefgh" },
        { "mypassword=abcdefgh", "mypassword=abcdefgh" },
        { "password -> abcdefgh", "password -> abcdefgh" },
        // Lengths count characters, not bytes.
        { "secret=\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", "secret=\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9" },
        { "secret=\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", "secret=" + MARK },
        // Names in any case that end in a password word.
        { "db_password=hunter2hunter2", "db_password=" + MARK },
        { "smtp_passwd: abcdefgh", "smtp_passwd: " + MARK },
        { "Db_Password=abcdefgh", "Db_Password=" + MARK },
        { "password_min_length=12345678", "password_min_length=12345678" },
        // A quoted key and a colon: an object member, whose quoted value goes whatever it
        // holds, the quotes kept.
        { R"({"password": "correct horse"})", R"({"password": ")" + MARK + R"("})" },
        { R"({"db_password":"a\"b"})", R"({"db_password":")" + MARK + R"("})" },
        { "{'secret': 'x y'}", "{'secret': '" + MARK + "'}" },
        { R"({"password": ""})", R"({"password": ""})" },
        { R"({"password": null})", R"({"password": null})" },
        // Options that take a secret, whatever its length.
        { "mysql --password x -u root", "mysql --password " + MARK + " -u root" },
        { "tool --password=abc", "tool --password=" + MARK },
        { "gh auth --token 'ab cd' --x", "gh auth --token " + MARK + " --x" },
        { "tool --password-file /run/pw --passphrase x", "tool --password-file /run/pw --passphrase x" },
        // A user's password for curl.
        { "curl -u user:pass https://h/x", "curl -u user:" + MARK + " https://h/x" },
        { "curl --user=alice:s3cr3t -s", "curl --user=alice:" + MARK + " -s" },
        { "curl -u alice https://h/x", "curl -u alice https://h/x" },
        // The password in an address.
        { "postgres://u:pw@db/app", "postgres://u:" + MARK + "@db/app" },
        { "MYAPP_DSN=redis://:p4ss@cache:6379/0", "MYAPP_DSN=redis://:" + MARK + "@cache:6379/0" },
        { "https://example.com:8443/path@x", "https://example.com:8443/path@x" },
        { "git@github.com:org/repo.git", "git@github.com:org/repo.git" },
        // An opaque token after Bearer; a word of prose after it stays.
        { "Authorization: Bearer abc123opaque", "Authorization: Bearer " + MARK },
        { "bearer 4f9a1c2d3e", "bearer " + MARK },
        { "Bearer authentication is used", "Bearer authentication is used" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_secrets(c.text), c.expected);
    }
}

TEST(SecretRedaction, a_token_already_marked_after_a_credential_key_is_not_marked_twice)
{
    EXPECT_EQ(redact_secrets("password=" + OPENAI_KEY), "password=" + MARK);
    EXPECT_EQ(redact_secrets("api_key: " + GITHUB_CLASSIC + ", next"), "api_key: " + MARK + ", next");
    EXPECT_EQ(redact_secrets("secret=" + JWT), "secret=" + MARK);
    EXPECT_EQ(redact_secrets("password = " + MARK), "password = " + MARK);
    // A quoted token loses the token; the quotes around the mark stay.
    EXPECT_EQ(redact_secrets("token \"" + SLACK + "\""), "token \"" + MARK + "\"");
    auto const once = redact_secrets("PASSWORD: " + pem("PRIVATE KEY") + "\nAKIAIOSFODNN7EXAMPLE");
    EXPECT_EQ(once, "PASSWORD: " + MARK + "\n" + MARK);
    EXPECT_EQ(redact_secrets(once), once);
}

TEST(SecretRedaction, a_text_without_secrets_comes_back_byte_for_byte)
{
    for (std::string const text : { "", "plain words", "password", "secret:",
             "ab\xFF\xFE"
             "cd password=\xFF",
             "line\r\nline\n\0 after nul" }) {
        EXPECT_EQ(redact_secrets(text), text);
    }
    // A NUL before a key is a word boundary like any other character outside words.
    std::string const with_nul("x\0password=abcdefgh\n\0y", 22);
    EXPECT_EQ(redact_secrets(with_nul), std::string("x\0password=", 11) + MARK + std::string("\n\0y", 3));
}

TEST(SecretRedaction, variables_in_capitals_whose_name_ends_in_a_secret_word_lose_their_value)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    Case const cases[] = {
        { "DB_PASSWORD=hunter2hunter2", "DB_PASSWORD=" + MARK },
        { "export API_TOKEN=abcdefgh12", "export API_TOKEN=" + MARK },
        { "AWS_SECRET: 'abcdefgh12' next", "AWS_SECRET: " + MARK + " next" },
        { "STRIPE_SECRET_KEY=\"abcdefgh12\"", "STRIPE_SECRET_KEY=" + MARK },
        { "GITHUB_ACCESS_TOKEN=abcdefgh;X=1", "GITHUB_ACCESS_TOKEN=" + MARK + ";X=1" },
        { "MY_DB_PASSWD = abcdefgh", "MY_DB_PASSWD = " + MARK },
        { "GCP_CREDENTIALS=abcdefgh", "GCP_CREDENTIALS=" + MARK },
        // The value rules hold as for the standing words.
        { "DB_PASSWORD=short", "DB_PASSWORD=short" },
        { "DB_PASSWORD=\"has a blank\"", "DB_PASSWORD=\"has a blank\"" },
        // The secret word must end the name.
        { "TOKEN_COUNT=12345678", "TOKEN_COUNT=12345678" },
        { "PASSWORD_MIN_LENGTH=12345678", "PASSWORD_MIN_LENGTH=12345678" },
        { "KEYBOARD_LAYOUT=us-intl-x", "KEYBOARD_LAYOUT=us-intl-x" },
        // An earlier rule's mark is kept once.
        { "GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789", "GITHUB_TOKEN=" + MARK },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_secrets(c.text), c.expected);
    }
}
