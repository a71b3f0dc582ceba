/*
 * Checks the way from the JSON of a release manifest to the one download entry that suits a
 * machine, and the dates met on that way. Parsing yields the version, notes, date and entries or
 * refuses with a text, and choosing an entry then tries a list of keys in order. Dates and errors
 * are compared by their wording, so rewording them breaks these tests.
 */
#include "core/updater/release_manifest.h"

#include <gtest/gtest.h>

namespace zephrin::updater {
namespace {

    TEST(ReleaseManifest, dates_are_written_as_the_interface_shows_them)
    {
        // The hour loses its leading zero, a fraction loses trailing zeros but keeps at least one
        // digit, and the offset gains seconds: 23:59:59.250+02:00 becomes 23:59:59.25 +02:00:00,
        // still in its own offset and not moved to UTC. A tenth fraction digit is dropped.
        struct Case {
            std::string_view rfc3339;
            std::string_view text;
        } cases[] = {
            { "2025-01-02T09:05:00Z", "2025-01-02 9:05:00.0 +00:00:00" },
            { "2025-01-02t09:05:00z", "2025-01-02 9:05:00.0 +00:00:00" },
            { "2025-12-31T23:59:59.250+02:00", "2025-12-31 23:59:59.25 +02:00:00" },
            { "2024-02-29T00:00:07.000000001-05:30", "2024-02-29 0:00:07.000000001 -05:30:00" },
            { "2025-01-02T10:00:00.1234567891Z", "2025-01-02 10:00:00.123456789 +00:00:00" },
        };
        for (auto const& test : cases) {
            SCOPED_TRACE(test.rfc3339);
            auto parsed = parse_rfc3339(test.rfc3339);
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(date_text(*parsed), test.text);
        }
    }

    TEST(ReleaseManifest, refuses_dates_that_are_not_rfc3339)
    {
        // 2025 is not a leap year, so February 29 is refused here while 2024-02-29 passes above.
        // Hour 24, a one-digit offset hour, a dot without digits and text after the offset are
        // refused too.
        for (std::string_view text : { "", "2025-01-02", "2025-01-02T09:05:00", "2025-02-29T00:00:00Z",
                 "2025-13-01T00:00:00Z", "2025-01-02T24:00:00Z", "2025-01-02T09:05:00+2:00", "2025-01-02T09:05:00.Z",
                 "2025-01-02T09:05:00Zx", "2025/01/02T09:05:00Z", "January 2, 2025" }) {
            SCOPED_TRACE(text);
            EXPECT_FALSE(parse_rfc3339(text));
        }
    }

    TEST(ReleaseManifest, reads_a_manifest_with_platforms)
    {
        // Both leading letters v are dropped from the version, and the unknown field is kept in
        // raw instead of being refused.
        auto manifest = parse_release_manifest(R"({
            "version": "vv2.5.0", "notes": "Fixes", "pub_date": "2025-01-02T09:05:00Z", "extra": [1],
            "platforms": {"linux-x86_64": {"url": "https://h/p.tar.gz", "signature": "sig"}}})");
        ASSERT_TRUE(manifest) << manifest.error().message;
        EXPECT_EQ(manifest->version_text, "2.5.0");
        EXPECT_EQ(manifest->notes, "Fixes");
        ASSERT_TRUE(manifest->pub_date);
        EXPECT_EQ(date_text(*manifest->pub_date), "2025-01-02 9:05:00.0 +00:00:00");
        EXPECT_EQ(manifest->raw["extra"], Json::array({ 1 }));
        auto entry = MUST(select_platform(*manifest, platform_keys("linux", "x86_64", std::nullopt)));
        EXPECT_EQ(entry.url, "https://h/p.tar.gz");
        EXPECT_EQ(entry.signature, "sig");
    }

    TEST(ReleaseManifest, a_date_that_is_not_a_text_counts_as_none)
    {
        // The number 5 is passed over, while a text that is no date makes the whole manifest fail,
        // as the next test shows. Here "name" stands in for "version", and url and signature sit
        // at the top level without platforms.
        auto manifest = MUST(
            parse_release_manifest(R"({"name": "2.5.0", "pub_date": 5, "url": "https://h/p", "signature": "s"})"));
        EXPECT_FALSE(manifest.pub_date);
        EXPECT_FALSE(manifest.notes);
        EXPECT_EQ(manifest.version_text, "2.5.0");
    }

    TEST(ReleaseManifest, refuses_manifests_with_the_readers_texts)
    {
        // Because name and version fill the same field, giving both counts as a duplicate. The
        // platform entry without a signature is refused at parsing, before a platform is chosen.
        struct Case {
            std::string_view json;
            // Compared as a prefix, so a message may go on with details, as the one for pub_date
            // does after its colon.
            std::string_view message_start;
        } cases[] = {
            { R"({"url": "https://h/p", "signature": "s"})", "missing field `version`" },
            { R"({"version": "2.5.0", "signature": "s"})", "the `url` field was not set on the updater response" },
            { R"({"version": "2.5.0", "url": "https://h/p"})",
                "the `signature` field was not set on the updater response" },
            { R"({"version": "2.5.0", "pub_date": "yesterday", "url": "https://h/p", "signature": "s"})",
                "invalid value for `pub_date`: " },
            { R"({"version": "2.5.0", "version": "2.6.0", "url": "https://h/p", "signature": "s"})",
                "duplicate field `version`" },
            { R"({"version": "2.5.0", "name": "2.6.0", "url": "https://h/p", "signature": "s"})",
                "duplicate field `version`" },
            { R"({"version": "two", "url": "https://h/p", "signature": "s"})", "invalid value for `version`" },
            { R"({"version": 2, "url": "https://h/p", "signature": "s"})", "invalid type for `version`" },
            { R"({"version": "2.5.0", "platforms": {"linux-x86_64": {"url": "https://h/p"}}})",
                "missing field `signature`" },
            { R"([1, 2])", "invalid type: sequence" },
            { R"({"version": )", "EOF" },
        };
        for (auto const& test : cases) {
            SCOPED_TRACE(test.json);
            auto manifest = parse_release_manifest(test.json);
            ASSERT_FALSE(manifest);
            EXPECT_TRUE(manifest.error().message.starts_with(test.message_start)) << manifest.error().message;
        }
    }

    TEST(ReleaseManifest, platform_keys_fall_back_from_the_installer_kind_to_target_and_arch)
    {
        // The most specific key comes first, and the order of the list is the order of preference.
        EXPECT_EQ(
            platform_keys("linux", "x86_64", "tar"), (std::vector<std::string> { "linux-x86_64-tar", "linux-x86_64" }));
        auto manifest = MUST(parse_release_manifest(R"({"version": "2.5.0", "platforms": {
            "linux-x86_64": {"url": "https://h/plain", "signature": "a"},
            "linux-x86_64-tar": {"url": "https://h/tar", "signature": "b"}}})"));
        EXPECT_EQ(MUST(select_platform(manifest, platform_keys("linux", "x86_64", "tar"))).url, "https://h/tar");
        // No entry has the key linux-x86_64-deb, so the second key, linux-x86_64, is taken.
        EXPECT_EQ(MUST(select_platform(manifest, platform_keys("linux", "x86_64", "deb"))).url, "https://h/plain");

        auto missing = select_platform(manifest, platform_keys("linux", "aarch64", std::nullopt));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
        EXPECT_EQ(
            missing.error().message, "the platform `linux-aarch64` was not found in the response `platforms` object");
        // With a single key the message names it, and with two it lists both in their order of
        // preference.
        auto none = select_platform(manifest, platform_keys("linux", "aarch64", "tar"));
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message,
            "None of the fallback platforms `[\"linux-aarch64-tar\", \"linux-aarch64\"]` "
            "were found in the response `platforms` object");
    }

} // namespace
} // namespace zephrin::updater
