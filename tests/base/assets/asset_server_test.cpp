/*
 * Checks how the asset server turns a request path into a table key, picks a media type from a
 * path, and merges hash sources into a content security policy. Most tests walk a table of inputs
 * and expected outputs, and print the input so that a failure names its row. The tests of the
 * configured policy cut it into directives with directives_of and look at the pieces or their
 * number. POLICY and EXEMPTIONS come from a test support header and serve as the shared configured
 * input.
 */
#include "base/assets/asset_server.h"
#include "support/content_policy.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zephrin;

namespace {

// The test of 505 characters and 13 directives and the script-src test both depend on this text,
// so a change to it means new numbers or a new expected directive there.
constexpr std::string_view POLICY = test_support::PROGRAM_POLICY;
// Bound by reference, so the list is not copied during static initialization; its contents are
// read when a test runs.
std::vector<std::string> const& EXEMPTIONS = test_support::PROGRAM_POLICY_EXEMPTIONS;

// Cuts the text at each "; " and keeps the pieces in order, untrimmed. "a; b" gives "a" and "b",
// an empty text gives one empty piece, and "a; " gives "a" and an empty piece.
std::vector<std::string> directives_of(std::string_view policy)
{
    std::vector<std::string> result;
    size_t start = 0;
    // With "<=", a start equal to the size still makes one pass, which records the empty last
    // piece. substr accepts that position and throws only beyond it.
    while (start <= policy.size()) {
        // Without a further separator find returns npos, the largest size_t, and min brings it
        // down to the end of the text.
        size_t const end = std::min(policy.find("; ", start), policy.size());
        result.emplace_back(policy.substr(start, end - start));
        // After the last piece end is the size, so start becomes size + 2 and the loop stops.
        start = end + 2;
    }
    return result;
}

}

// An empty path and "/" both give the index page, while "/huddle/" only loses its slash. The "%5C"
// row also fixes an order: decoding has to come before the split at slashes, or the decoded
// backslash would stay inside a component.
TEST(AssetServer, request_paths_become_table_keys)
{
    struct Case {
        std::string_view request;
        std::string_view key;
    };
    Case const cases[] = {
        { "", "/index.html" },
        { "/", "/index.html" },
        { "/index.html", "/index.html" },
        { "index.html", "/index.html" },
        { "/huddle", "/huddle" },
        { "/huddle/", "/huddle" },
        { "/embed-launch", "/embed-launch" },
        { "/assets/app.css", "/assets/app.css" },
        // Only one trailing "/" goes; the empty component left behind is dropped.
        { "/assets//", "/assets" },
        { "/font/Inter/Inter-VariableFont_opsz%2Cwght.ttf", "/font/Inter/Inter-VariableFont_opsz,wght.ttf" },
        { "/font/Inter/Inter-VariableFont_opsz%2cwght.ttf", "/font/Inter/Inter-VariableFont_opsz,wght.ttf" },
        { "/a%20b", "/a b" },
        // A "%" without two hex digits stays as it is.
        { "/100%", "/100%" },
        { "/a%zzb", "/a%zzb" },
        // Either slash separates; "." and ".." are not resolved.
        { "/assets\\app.css", "/assets/app.css" },
        { "/assets%5Capp.css", "/assets/app.css" },
        { "/a/./b/../c", "/a/./b/../c" },
        { "//double", "/double" },
        // Bytes that are not UTF-8 become U+FFFD.
        { "/%FF.js", "/\xEF\xBF\xBD.js" },
        { "/caf%C3%A9", "/caf\xC3\xA9" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(asset_key_for_request_path(c.request), c.key) << "request " << c.request;
}

// "/assets.dir/file" has its only dot in a directory name, so the extension has to be looked for
// after the last "/". Types are expected bare, without a charset parameter.
TEST(AssetServer, media_types_follow_the_extension)
{
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    Case const cases[] = {
        { "/index.html", "text/html" },
        { "/embed-launch.js", "text/javascript" },
        { "/assets/app.css", "text/css" },
        { "/manifest.json", "application/json" },
        { "/assets/engine.wasm", "application/wasm" },
        { "/assets/logo.svg", "image/svg+xml" },
        { "/splashscreens/iphone5_splash.png", "image/png" },
        { "/assets/photo.jpeg", "image/jpeg" },
        { "/assets/photo.jpg", "image/jpeg" },
        { "/assets/inter.woff2", "font/woff2" },
        { "/assets/inter.woff", "font/woff" },
        { "/font/Inter/OFL.txt", "text/plain" },
        { "/font/Inter/Inter.ttf", "font/ttf" },
        { "/models/selfie_segmenter.tflite", "application/octet-stream" },
        { "/LICENSE", "application/octet-stream" },
        { "/assets.dir/file", "application/octet-stream" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
}

TEST(AssetServer, the_configured_policy_is_505_characters_of_13_directives)
{
    EXPECT_EQ(POLICY.size(), 505u);
    // directives_of returns one piece more than there are separators, so 13 means twelve "; " in
    // the text.
    EXPECT_EQ(directives_of(POLICY).size(), 13u);
    // Without any hash source the policy comes back unchanged.
    EXPECT_EQ(policy_with_hash_sources(POLICY, EXEMPTIONS, {}), POLICY);
}

// The doubled list1 source must come out twice: sources are appended as given, without removing
// duplicates. The style source must leave no trace, which relies on EXEMPTIONS covering style-src.
TEST(AssetServer, script_src_gains_the_sources_in_order_and_style_src_stays_as_configured)
{
    std::vector<HashSource> const sources {
        { HashSourceKind::Script, "'sha256-list1'" },
        { HashSourceKind::Script, "'sha256-list1'" },
        { HashSourceKind::Script, "'sha256-page1'" },
        { HashSourceKind::Style, "'sha256-style1'" },
    };
    auto const directives = directives_of(policy_with_hash_sources(POLICY, EXEMPTIONS, sources));
    auto const configured = directives_of(POLICY);
    // The loop reads both vectors with one index, so a difference in length has to end the test
    // here. It would also mean that a directive was added or lost.
    ASSERT_EQ(directives.size(), configured.size());
    for (size_t i = 0; i < directives.size(); ++i) {
        // The space after the name keeps longer names such as "script-src-elem" from matching.
        if (configured[i].starts_with("script-src "))
            EXPECT_EQ(directives[i], "script-src 'self' 'unsafe-eval' 'sha256-list1' 'sha256-list1' 'sha256-page1'");
        else
            EXPECT_EQ(directives[i], configured[i]);
    }
}

// Each row gets the same script source and style source, so only the configured text and the
// exemption list decide the result. Two rows share "style-src 'self'; script-src 'self'": with an
// empty list style-src gains 'sha256-c', and with "style-src" listed it keeps its text while
// script-src still gains 'sha256-s'.
TEST(AssetServer, policy_additions_follow_the_exemption_list)
{
    std::vector<HashSource> const sources {
        { HashSourceKind::Script, "'sha256-s'" },
        { HashSourceKind::Style, "'sha256-c'" },
    };
    struct Case {
        std::string_view configured;
        std::vector<std::string> exemptions;
        std::string_view expected;
    };
    Case const cases[] = {
        // "'self'" is added once when missing, in any letter case when present.
        { "script-src 'unsafe-eval'", {}, "script-src 'unsafe-eval' 'self' 'sha256-s'" },
        { "script-src 'SELF'", {}, "script-src 'SELF' 'sha256-s'" },
        // Style sources go into "style-src" unless it is exempt.
        { "style-src 'self'; script-src 'self'", {}, "style-src 'self' 'sha256-c'; script-src 'self' 'sha256-s'" },
        { "style-src 'self'; script-src 'self'", { "style-src" }, "style-src 'self'; script-src 'self' 'sha256-s'" },
        { "script-src 'none'", { "script-src" }, "script-src 'none'" },
        // A policy without the directive gets one.
        { "default-src 'self'", { "style-src" }, "default-src 'self'; script-src 'self' 'sha256-s'" },
        // Stray separators and spaces are tidied.
        { " default-src 'self' ;; script-src 'self';", { "style-src" },
            "default-src 'self'; script-src 'self' 'sha256-s'" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(policy_with_hash_sources(c.configured, c.exemptions, sources), c.expected) << c.configured;
}
