/*
 * Checks the path from an endpoint template in the settings to the manifest URL that is fetched,
 * then which announced versions a channel offers and which rollback versions can name a manifest.
 * The URL helpers build the list with channel_updater_endpoints first and let
 * add_manifest_fresh_query change it in place afterwards. The tests share no mutable state and
 * pass a fixed time, so expected URLs can be written out in full. Most tests are tables whose rows
 * are independent of one another.
 */
#include "core/updater/channel.h"

#include <gtest/gtest.h>

namespace zephrin::updater {
namespace {

    // 2025-01-01T00:00:30Z: 28928160 whole minutes.
    constexpr int64_t NEW_YEAR_2025 = 1735689630;

    // The endpoints go in unchecked, so a row can pass an empty array or one holding a number and
    // reach the parser's own errors.
    Json settings(Json endpoints) { return Json { { "endpoints", std::move(endpoints) }, { "pubkey", "k" } }; }

    ErrorOr<std::vector<std::string>> urls(Json const& endpoints, records::ReleaseChannel channel,
        std::string_view manifest, std::string_view target = "windows", std::string_view arch = "x86_64")
    {
        // On failure TRY returns the error from here, so the query step below sees complete lists
        // and no partial ones.
        auto list = TRY(channel_updater_endpoints(settings(endpoints), target, arch, "2.4.0", channel, manifest));
        add_manifest_fresh_query(list, manifest, NEW_YEAR_2025);
        return list;
    }

    // A failure comes back as text beginning with "error: ", so a comparison with the expected URL
    // fails and prints the reason instead of ending the test early.
    std::string one_url(std::string_view endpoint, records::ReleaseChannel channel, std::string_view manifest)
    {
        auto list = urls(Json::array({ endpoint }), channel, manifest);
        if (!list)
            return "error: " + list.error().message;
        EXPECT_EQ(list->size(), 1u);
        return list->front();
    }

    // The manifest takes the place of the template's last segment, and Nightly puts its own
    // segment in front of the whole path: /app/windows/x86_64/latest.json becomes
    // /nightly/app/windows/x86_64/versions.json. Rollback manifests get no fresh value on either
    // channel.
    TEST(ReleaseChannel, manifest_urls_follow_the_channel_and_the_manifest)
    {
        constexpr std::string_view TEMPLATE = "https://updates.example/app/{{target}}/{{arch}}/latest.json";
        struct Case {
            records::ReleaseChannel channel;
            std::string_view manifest;
            std::string_view url;
        } cases[] = {
            { records::ReleaseChannel::Stable, "latest.json",
                "https://updates.example/app/windows/x86_64/latest.json?fresh=28928160" },
            { records::ReleaseChannel::Nightly, "latest.json",
                "https://updates.example/nightly/app/windows/x86_64/latest.json?fresh=28928160" },
            { records::ReleaseChannel::Stable, "versions.json",
                "https://updates.example/app/windows/x86_64/versions.json?fresh=28928160" },
            { records::ReleaseChannel::Nightly, "versions.json",
                "https://updates.example/nightly/app/windows/x86_64/versions.json?fresh=28928160" },
            { records::ReleaseChannel::Stable, "rollback/2.3.1.json",
                "https://updates.example/app/windows/x86_64/rollback/2.3.1.json" },
            { records::ReleaseChannel::Nightly, "rollback/2.3.1.json",
                "https://updates.example/nightly/app/windows/x86_64/rollback/2.3.1.json" },
        };
        for (auto const& test : cases) {
            SCOPED_TRACE(test.url);
            EXPECT_EQ(one_url(TEMPLATE, test.channel, test.manifest), test.url);
        }
    }

    TEST(ReleaseChannel, templates_keep_their_query_lose_their_fragment_and_may_sit_at_the_root)
    {
        // The template already has a query, so the fresh value joins with "&" after src=desk, and
        // "#top" is dropped; otherwise the added value would land inside the fragment.
        EXPECT_EQ(one_url("https://updates.example/latest.json?src=desk#top", records::ReleaseChannel::Nightly,
                      "latest.json"),
            "https://updates.example/nightly/latest.json?src=desk&fresh=28928160");
        EXPECT_EQ(
            one_url("https://updates.example/latest.json", records::ReleaseChannel::Nightly, "rollback/1.0.0.json"),
            "https://updates.example/nightly/rollback/1.0.0.json");
        // A bare "?" counts as an empty query: the result has "?fresh=", not "?&fresh=". Plain
        // http with a port is accepted too.
        EXPECT_EQ(one_url("http://127.0.0.1:8080/u/latest.json?", records::ReleaseChannel::Stable, "latest.json"),
            "http://127.0.0.1:8080/u/latest.json?fresh=28928160");
    }

    TEST(ReleaseChannel, placeholders_are_replaced_everywhere_as_plain_text_and_names_are_mapped)
    {
        // Called directly, so no fresh query is added. Placeholders in the host, path and query
        // are all filled, with macos written as darwin and arm as armv7. The unknown bundle_type
        // is kept as text, its braces percent-encoded as %7B and %7D.
        auto list = MUST(channel_updater_endpoints(
            settings(Json::array({ "https://{{target}}.example/{{target}}/{{arch}}/{{current_version}}/"
                                   "{{bundle_type}}/latest.json?t={{target}}" })),
            "macos", "arm", "2.4.0", records::ReleaseChannel::Stable, "latest.json"));
        EXPECT_EQ(
            list.front(), "https://darwin.example/darwin/armv7/2.4.0/%7B%7Bbundle_type%7D%7D/latest.json?t=darwin");
        auto x86 = MUST(channel_updater_endpoints(settings(Json::array({ "https://h/{{arch}}/latest.json" })), "linux",
            "x86", "1.0.0", records::ReleaseChannel::Stable, "latest.json"));
        EXPECT_EQ(x86.front(), "https://h/i686/latest.json");
    }

    TEST(ReleaseChannel, bad_templates_fail_the_whole_list_with_the_interfaces_texts)
    {
        // Shared by rows whose URL parses but has the wrong scheme or ending. The last segment
        // must match exactly, so other letter case, a trailing slash and "xlatest.json" all fail.
        constexpr std::string_view SHAPE = "Version history requires an HTTP updater endpoint ending in /latest.json";
        struct Case {
            Json settings;
            std::string_view message;
        } cases[] = {
            { settings(Json::array({ "https://h/LATEST.JSON" })), SHAPE },
            { settings(Json::array({ "https://h/latest.json/" })), SHAPE },
            { settings(Json::array({ "https://h/xlatest.json" })), SHAPE },
            { settings(Json::array({ "ftp://h/latest.json" })), SHAPE },
            { settings(Json::array({ "file:///srv/latest.json" })), SHAPE },
            { settings(Json::array({ "latest.json" })), "Invalid updater endpoint: relative URL without a base" },
            { settings(Json::array({ "https://h/latest.json", 5 })), "Invalid updater endpoint" },
            { settings(Json::array()), "Updater endpoints are not configured" },
            { Json { { "endpoints", "https://h/latest.json" } }, "Updater endpoints are not configured" },
            { Json { { "pubkey", "k" } }, "Updater endpoints are not configured" },
            { Json::array(), "Updater endpoints are not configured" },
        };
        // One bad entry is enough: the row with a valid URL followed by 5 yields an error, not a
        // list of one.
        for (auto const& test : cases) {
            SCOPED_TRACE(test.settings.dump());
            auto list = channel_updater_endpoints(
                test.settings, "linux", "x86_64", "2.4.0", records::ReleaseChannel::Stable, "latest.json");
            ASSERT_FALSE(list);
            EXPECT_EQ(list.error().message, test.message);
        }
    }

    // Seconds are divided by 60 and the rest dropped: 59 gives 0 and 60 gives 1. A time before the
    // epoch gives 0, where plain division of -90 would give -1. The manifest argument alone
    // decides whether the query is added, since the URL is the same in all rows.
    TEST(ReleaseChannel, the_fresh_value_counts_whole_minutes_and_leaves_rollbacks_alone)
    {
        struct Case {
            int64_t seconds;
            std::string_view manifest;
            std::string_view url;
        } cases[] = {
            { 59, "latest.json", "https://h/latest.json?fresh=0" },
            { 60, "versions.json", "https://h/latest.json?fresh=1" },
            { -90, "latest.json", "https://h/latest.json?fresh=0" },
            { 600, "rollback/1.0.0.json", "https://h/latest.json" },
        };
        for (auto const& test : cases) {
            SCOPED_TRACE(test.seconds);
            std::vector<std::string> list { "https://h/latest.json" };
            add_manifest_fresh_query(list, test.manifest, test.seconds);
            EXPECT_EQ(list.front(), test.url);
        }
    }

    // Stable offers 2.4.1 to a running 2.5.0-nightly.3 although it is lower, while a running
    // release such as 2.4.0 is not taken down to 2.3.9. A higher pre-release is offered on both
    // channels, and differing build metadata is enough for an offer: 2.4.0 to 2.4.0+build.2.
    TEST(ReleaseChannel, the_stable_channel_brings_pre_releases_back_to_the_stable_line)
    {
        auto v = [](std::string_view text) { return SemVer::parse(text).value(); };
        struct Case {
            records::ReleaseChannel channel;
            std::string_view running;
            std::string_view announced;
            bool offered;
        } cases[] = {
            { records::ReleaseChannel::Stable, "2.5.0-nightly.3", "2.4.1", true },
            { records::ReleaseChannel::Nightly, "2.5.0-nightly.3", "2.4.1", false },
            { records::ReleaseChannel::Nightly, "2.4.1", "2.5.0-nightly.3", true },
            { records::ReleaseChannel::Stable, "2.4.1", "2.5.0-nightly.3", true },
            { records::ReleaseChannel::Stable, "2.4.0", "2.4.0", false },
            { records::ReleaseChannel::Nightly, "2.4.0", "2.4.0", false },
            { records::ReleaseChannel::Stable, "2.4.0", "2.3.9", false },
            { records::ReleaseChannel::Stable, "2.5.0-nightly.3", "2.5.0-nightly.4", true },
            { records::ReleaseChannel::Stable, "2.4.0", "2.4.0+build.2", true },
        };
        for (auto const& test : cases) {
            SCOPED_TRACE(std::string(test.running) + " -> " + std::string(test.announced));
            EXPECT_EQ(channel_offers(test.channel, v(test.running), v(test.announced)), test.offered);
        }
    }

    TEST(ReleaseChannel, rollback_versions_are_limited_to_a_safe_alphabet)
    {
        // "v1" passes, so the check is on characters and not on a full semantic version.
        for (std::string_view good : { "2.3.1", "2.3.1-beta.2", "2.3.1+build.7", "v1" })
            EXPECT_EQ(MUST(rollback_manifest_path(good)), "rollback/" + std::string(good) + ".json");
        // The list type is spelled out because literals and a string_view are mixed, which rules
        // out deduction. The length 6 keeps the NUL inside the last value; without it the text
        // would end at "2.3", which is acceptable. "." and ".." are refused although versions may
        // contain dots.
        for (std::string_view bad : std::initializer_list<std::string_view> { "", ".", "..", "../2.3.1", "2.3.1/x",
                 "2.3.1_x", "2.3.1 ", "2.3%2f1", std::string_view("2.3\0.1", 6) }) {
            SCOPED_TRACE(bad);
            auto path = rollback_manifest_path(bad);
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().message, "Invalid rollback version");
        }
    }

} // namespace
} // namespace zephrin::updater
