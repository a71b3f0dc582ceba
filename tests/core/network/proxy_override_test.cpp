#include "core/network/proxy_override.h"
#include "core/network/proxy_test_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zephrin::network;
using namespace zephrin::network::testing;

namespace {

constexpr char const* IDENTIFIER = "com.kestrelia.veltrix.zephrin";

mode_t mode_of(std::filesystem::path const& path)
{
    struct stat info { };
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

} // namespace

TEST(ProxyOverrideStore, the_file_lies_in_the_application_configuration_folder)
{
    TempConfigHome home;
    EXPECT_EQ(proxy_config_path(IDENTIFIER), home.path() / IDENTIFIER / "proxy.json");
}

TEST(ProxyOverrideStore, loading_falls_back_to_the_default_on_every_invalid_file)
{
    struct Case {
        char const* name;
        std::optional<std::string> contents; // no file when absent
        zephrin::records::ProxyOverride expected;
    };
    zephrin::records::ProxyOverride const fallback;
    std::vector<Case> const cases {
        { "no file", std::nullopt, fallback },
        { "only the mode", R"({"mode":"direct"})", fallback },
        { "a further key", R"({"mode":"direct","url":"","noProxy":"","extra":42})", { "direct", "", "" } },
        { "anything after the object", R"({"mode":"direct","url":"","noProxy":""} x)", fallback },
        { "a second value after the object", R"({"mode":"direct","url":"","noProxy":""}{})", fallback },
        { "a byte-order mark", "\xEF\xBB\xBF{\"mode\":\"direct\",\"url\":\"\",\"noProxy\":\"\"}", fallback },
        { "an unknown mode", R"({"mode":"Manual","url":"u","noProxy":"n"})", { "Manual", "u", "n" } },
        { "blanks around the object", " \t\r\n{\"mode\":\"manual\",\"url\":\"http://p:1\",\"noProxy\":\"a\"}\n ",
            { "manual", "http://p:1", "a" } },
        { "a value that is not a text", R"({"mode":"direct","url":null,"noProxy":""})", fallback },
        { "a field given twice", R"({"mode":"direct","url":"","noProxy":"","mode":"manual"})", fallback },
        { "another key given twice", R"({"mode":"direct","url":"","noProxy":"","x":1,"x":2})", { "direct", "", "" } },
        { "the array form", R"(["manual","http://p:1","lan"])", { "manual", "http://p:1", "lan" } },
        { "an array of two", R"(["manual","http://p:1"])", fallback },
        { "an array of four", R"(["manual","http://p:1","",""])", fallback },
        { "an array with a number", R"(["manual",1,""])", fallback },
        { "not JSON", "mode=direct", fallback },
        { "empty", "", fallback },
        { "a nested duplicate is no concern", R"({"mode":"direct","url":"","noProxy":"","x":{"mode":1,"mode":2}})",
            { "direct", "", "" } },
    };
    for (auto const& c : cases) {
        TempConfigHome home;
        if (c.contents)
            write_file_text(*proxy_config_path(IDENTIFIER), *c.contents);
        EXPECT_EQ(load_proxy_override(IDENTIFIER), c.expected) << c.name;
    }
}

TEST(ProxyOverrideStore, saving_the_default_writes_exactly_five_lines)
{
    TempConfigHome home;
    ASSERT_TRUE(save_proxy_override(IDENTIFIER, {}));
    EXPECT_EQ(zephrin::test_support::read_file_text(*proxy_config_path(IDENTIFIER)),
        "{\n  \"mode\": \"system\",\n  \"url\": \"\",\n  \"noProxy\": \"\"\n}");
}

TEST(ProxyOverrideStore, the_file_is_private_and_its_new_folder_too)
{
    TempConfigHome home;
    ASSERT_TRUE(save_proxy_override(IDENTIFIER, { "manual", "http://user:secret@p:3128", "" }));
    auto path = *proxy_config_path(IDENTIFIER);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    // Replacing the file keeps it private and leaves no temporary file behind.
    ASSERT_TRUE(save_proxy_override(IDENTIFIER, { "direct", "", "" }));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
    EXPECT_EQ(load_proxy_override(IDENTIFIER), (zephrin::records::ProxyOverride { "direct", "", "" }));
}

TEST(ProxyOverrideStore, texts_round_trip_with_only_quote_backslash_and_controls_escaped)
{
    TempConfigHome home;
    zephrin::records::ProxyOverride value { "manual", "http://p:1/\"\\ü€", "a\tb\x01\x7f" };
    ASSERT_TRUE(save_proxy_override(IDENTIFIER, value));
    auto text = zephrin::test_support::read_file_text(*proxy_config_path(IDENTIFIER));
    EXPECT_NE(text.find(R"("url": "http://p:1/\"\\ü€")"), std::string::npos) << text;
    EXPECT_NE(text.find("\"noProxy\": \"a\\tb\\u0001\x7f\""), std::string::npos) << text;
    EXPECT_EQ(load_proxy_override(IDENTIFIER), value);
}

TEST(ProxyOverrideStore, a_folder_that_cannot_be_made_fails_with_its_sentence)
{
    TempConfigHome home;
    write_file_text(home.path() / "blocker", "");
    ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "blocker").string());
    auto saved = save_proxy_override(IDENTIFIER, {});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("Impossibile creare la cartella di configurazione: "))
        << saved.error().message;
    EXPECT_NE(saved.error().message.find("(os error "), std::string::npos) << saved.error().message;
    EXPECT_EQ(saved.error().os_error, ENOTDIR);
    EXPECT_EQ(saved.error().kind, zephrin::ErrorKind::NotFound);
}

TEST(ProxyOverrideStore, a_file_that_cannot_be_written_fails_with_its_sentence)
{
    TempConfigHome home;
    // A folder in the file's place cannot be replaced, not even by root.
    std::filesystem::create_directories(*proxy_config_path(IDENTIFIER) / "occupied");
    auto saved = save_proxy_override(IDENTIFIER, {});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("Impossibile salvare le impostazioni proxy: "))
        << saved.error().message;
    EXPECT_NE(saved.error().message.find("(os error "), std::string::npos) << saved.error().message;
    EXPECT_NE(saved.error().os_error, 0);
}

TEST(ProxyText, a_proxy_address_is_trimmed_given_http_when_it_has_no_scheme_and_loses_trailing_slashes)
{
    struct Case {
        char const* input;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { " 10.0.0.5:3128/ ", "http://10.0.0.5:3128" },
        { "\t\u00a010.0.0.5:3128/\u3000\n", "http://10.0.0.5:3128" },
        { "https://10.0.0.5:8443///", "https://10.0.0.5:8443" },
        { "http://", std::nullopt },
        { "proxy:", std::nullopt },
        { "socks5://10.0.0.5:1080", "socks5://10.0.0.5:1080" },
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "HTTP://User:Pw@Proxy.LAN:3128/path/", "HTTP://User:Pw@Proxy.LAN:3128/path" },
        { "proxy.lan", "http://proxy.lan" },
        { "a://b", "a://b" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_proxy_url(c.input), c.expected) << '"' << c.input << '"';
}

TEST(ProxyText, a_manual_proxy_must_be_an_http_or_https_address_without_control_characters)
{
    struct Case {
        std::string input;
        std::string expected; // the address, or the error text
        bool ok;
    };
    Case const cases[] = {
        { "   ", "Inserisci l'indirizzo del proxy", false },
        { "", "Inserisci l'indirizzo del proxy", false },
        { "socks5://h:1", "Il proxy deve usare http:// o https://", false },
        { "ftp://h:21", "Il proxy deve usare http:// o https://", false },
        { "http://", "Indirizzo del proxy non valido", false },
        { "proxy:", "Indirizzo del proxy non valido", false },
        { "http://[::1", "Indirizzo del proxy non valido", false },
        { "http://h:99999", "Indirizzo del proxy non valido", false },
        { "HTTP://PROXY.EXAMPLE:3128/", "HTTP://PROXY.EXAMPLE:3128", true },
        { " 10.0.0.5:3128/ ", "http://10.0.0.5:3128", true },
        { "https://user:pw@p:443", "https://user:pw@p:443", true },
        // Control characters could not go into the environment or would reach the
        // proxy's request line: refused, wherever they are.
        { std::string("http://p:3128/\0x", 16), "Indirizzo del proxy non valido", false },
        { "http://p:3128/a\x01", "Indirizzo del proxy non valido", false },
        { "http://p:31\t28", "Indirizzo del proxy non valido", false },
        { "http://user:pw\x7f@p:1", "Indirizzo del proxy non valido", false },
    };
    for (auto const& c : cases) {
        auto result = validate_manual_proxy(c.input);
        if (c.ok) {
            ASSERT_TRUE(result) << c.input << ": " << result.error().message;
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result) << c.input << " gave " << *result;
            EXPECT_EQ(result.error().message, c.expected) << c.input;
            EXPECT_EQ(result.error().kind, zephrin::ErrorKind::InvalidInput) << c.input;
        }
    }
}

TEST(ProxyText, the_bypass_list_is_split_deduplicated_given_cidr_for_wildcards_and_always_holds_the_local_names)
{
    std::pair<char const*, char const*> const cases[] = {
        { "", "localhost,127.0.0.1,::1" },
        { "<LOCAL>; *.lan, 10.* intranet", "localhost,127.0.0.1,::1,.lan,10.0.0.0/8,intranet" },
        { "b,a,b,B", "b,a,B,localhost,127.0.0.1,::1" },
        { "*", "*,localhost,127.0.0.1,::1" },
        { "192.168.*", "192.168.0.0/16,localhost,127.0.0.1,::1" },
        { "192.168.1.*.*", "192.168.1.0/24,localhost,127.0.0.1,::1" },
        { "*lan", "lan,localhost,127.0.0.1,::1" },
        { "300.*", "300.*,localhost,127.0.0.1,::1" },
        { "*.*", ".*,localhost,127.0.0.1,::1" },
        { "10.*.1.5", "10.*.1.5,localhost,127.0.0.1,::1" },
        { "::1;x;localhost", "::1,x,localhost,127.0.0.1" },
        { ";;, ,\t\n", "localhost,127.0.0.1,::1" },
        { "a\u00a0b\u2003c\u3000d", "a,b,c,d,localhost,127.0.0.1,::1" },
        { "<local>,<Local>", "localhost,127.0.0.1,::1" },
        { "010.*", "10.0.0.0/8,localhost,127.0.0.1,::1" },
        { "+1.2.*", "1.2.0.0/16,localhost,127.0.0.1,::1" },
    };
    for (auto const& [input, expected] : cases)
        EXPECT_EQ(normalize_no_proxy(input), expected) << '"' << input << '"';
}

TEST(ProxyText, only_trailing_wildcards_after_valid_octets_become_a_cidr_range)
{
    std::pair<char const*, std::optional<std::string>> const cases[] = {
        { "10.*", "10.0.0.0/8" },
        { "10.1.*", "10.1.0.0/16" },
        { "10.1.2.*", "10.1.2.0/24" },
        { "10.1.2.*.*.*", "10.1.2.0/24" },
        { "10.1.2.3", std::nullopt },
        { "10.1.2.3.*", std::nullopt },
        { "*", std::nullopt },
        { "*.*", std::nullopt },
        { "*.10", std::nullopt },
        { "10.*.1", std::nullopt },
        { "256.*", std::nullopt },
        { "-1.*", std::nullopt },
        { "+.*", std::nullopt },
        { "++1.*", std::nullopt },
        { "a.*", std::nullopt },
        { ".*", std::nullopt },
        { "1..*", std::nullopt },
        { "007.*", "7.0.0.0/8" },
    };
    for (auto const& [input, expected] : cases)
        EXPECT_EQ(wildcard_to_cidr(input), expected) << '"' << input << '"';
}

TEST(ProxyText, credentials_are_masked_and_default_ports_and_paths_dropped_in_log_texts)
{
    std::pair<std::optional<std::string>, std::string> const cases[] = {
        { std::nullopt, "none" },
        { "http://10.0.0.5:3128", "http://10.0.0.5:3128" },
        { "http://user@Proxy.LAN:3128/x", "http://***@proxy.lan:3128" },
        { "http://user:secret@proxy:3128", "http://***@proxy:3128" },
        { "http://user:secret@proxy:80/path?q#f", "http://***@proxy" },
        { "https://user:secret@proxy:443", "https://***@proxy" },
        { "https://user:secret@proxy:80", "https://***@proxy:80" },
        { "http://:secret@proxy:3128", "http://***@proxy:3128" },
        { "http://user:secret@[::1]:3128", "http://***@[::1]:3128" },
        { "socks5://u:p@h:1080", "socks5://***@h:1080" },
        { "not a url", "not a url" },
        { "", "" },
        // Credentials are masked also where the text is no URL with a host.
        { "user:secret@host:3128", "***@host:3128" },
        { "user@host", "***@host" },
        { "http://user:secret@bad host:3128/x", "http://***@bad host:3128/x" },
        { "proxy.lan:3128", "proxy.lan:3128" },
    };
    for (auto const& [input, expected] : cases) {
        std::optional<std::string_view> view;
        if (input)
            view = *input;
        EXPECT_EQ(redact_proxy_url(view), expected) << input.value_or("(none)");
    }
}
