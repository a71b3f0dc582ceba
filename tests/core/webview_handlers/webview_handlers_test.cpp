/*
 * Checks which web addresses count as plain, how user info is masked in an address, and where a
 * download ends up. The first three tests are tables of inputs and expected results for functions
 * that keep nothing between calls. The last one drives a single registry through a fixed sequence,
 * so its expectations depend on the pushes and pops before them.
 */
#include "core/webview_handlers/webview_handlers.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::webview_handlers;

TEST(NewWindows, only_plain_web_addresses_are_opened)
{
    struct Case {
        std::string_view url;
        bool plain;
    };
    // An address passes only with an http or https scheme, in upper or lower case, and no user
    // name or password before the host. The empty string and text without a scheme are refused
    // like any other scheme.
    Case const cases[] = {
        { "https://example.com/", true },
        { "http://example.com/a?b#c", true },
        { "HTTPS://EXAMPLE.COM/", true },
        { "hTtP://example.com", true },
        { "https://@example.com/", true }, // empty user info is no credential
        { "https://user@example.com/", false },
        { "https://user:pw@example.com/", false },
        { "https://:pw@example.com/", false },
        { "mailto:a@example.com", false },
        { "tel:+391234", false },
        { "ftp://example.com/", false },
        { "about:blank", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "", false },
        { "not a url", false },
    };
    for (auto const& [url, plain] : cases)
        EXPECT_EQ(is_plain_web_address(url), plain) << url;
}

TEST(NewWindows, user_info_is_masked_in_log_lines)
{
    struct Case {
        std::string_view url;
        std::string_view masked;
    };
    // The mask replaces everything up to the last @ of the authority, so "a@b@host" becomes
    // "***@host" and no part of a password is left over. An @ in a path, a query or a mailto
    // address stays, while "HTTPS:user:pw@host/" is masked even without its slashes.
    Case const cases[] = {
        { "https://user:pw@example.com/x", "https://***@example.com/x" },
        { "https://user@example.com", "https://***@example.com" },
        { "https://:pw@example.com/", "https://***@example.com/" },
        { "ftp://a:b@host/f@g", "ftp://***@host/f@g" },
        { "https://a@b@host/", "https://***@host/" },
        { "HTTPS:user:pw@host/", "HTTPS:***@host/" },
        { "https://example.com/?to=a@b", "https://example.com/?to=a@b" },
        { "mailto:a@example.com", "mailto:a@example.com" },
        { "about:blank", "about:blank" },
        { "no scheme user:pw@host", "no scheme user:pw@host" },
    };
    for (auto const& [url, masked] : cases)
        EXPECT_EQ(mask_user_info(url), masked) << url;
}

TEST(Downloads, destinations_keep_absolute_paths_and_put_the_rest_in_downloads)
{
    std::filesystem::path const downloads = "/home/u/Downloads";
    struct Case {
        std::filesystem::path proposed;
        std::filesystem::path expected;
    };
    // Only the last component of a relative path is used, so a proposed name cannot choose a
    // folder. Where that component is empty, "." or "..", the name "download" takes its place.
    Case const cases[] = {
        { "/tmp/x/report.pdf", "/tmp/x/report.pdf" },
        { "report.pdf", "/home/u/Downloads/report.pdf" },
        { "a/b/report.pdf", "/home/u/Downloads/report.pdf" },
        { "", "/home/u/Downloads/download" },
        { "a/b/", "/home/u/Downloads/download" },
        { "..", "/home/u/Downloads/download" },
        { "a/..", "/home/u/Downloads/download" },
        { ".", "/home/u/Downloads/download" },
    };
    for (auto const& [proposed, expected] : cases)
        EXPECT_EQ(download_destination(proposed, downloads), expected) << proposed;
    // Without a downloads folder a relative name has no destination, but an absolute path needs
    // none.
    EXPECT_FALSE(download_destination("report.pdf", ""));
    EXPECT_EQ(download_destination("/abs", ""), std::filesystem::path("/abs"));
}

TEST(Downloads, the_registry_matches_ends_to_requests_first_in_first_out)
{
    DownloadDestinationRegistry registry;
    registry.push("https://e/x", "/a");
    registry.push("https://e/x", "/b");
    registry.push("https://e/y", "/c");
    EXPECT_EQ(registry.pending("https://e/x"), 2u);
    EXPECT_EQ(registry.pop("https://e/x"), std::filesystem::path("/a"));
    EXPECT_EQ(registry.pop("https://e/x"), std::filesystem::path("/b"));
    EXPECT_EQ(registry.pending("https://e/x"), 0u);
    // Each address has its own queue, so emptying this one leaves "/c" waiting under the other
    // address.
    EXPECT_FALSE(registry.pop("https://e/x"));
    EXPECT_EQ(registry.pop("https://e/y"), std::filesystem::path("/c"));
}
