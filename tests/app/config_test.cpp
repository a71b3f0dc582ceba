/*
 * Pins the application's built-in configuration to literal values, so a change to the security
 * policy, the main window or the plugin settings has to be repeated here. Policy and configuration
 * come straight from their builders, while the generated context is unwrapped with MUST before its
 * package data is read. The last table feeds the version parser directly, with the product's own
 * version as its first row.
 */
#include "app/config.h"
#include "app/generated_context.h"

#include <gtest/gtest.h>

using namespace zephrin;

TEST(Config, policy_is_the_thirteen_directives_in_order)
{
    auto policy = app::content_security_policy();
    EXPECT_EQ(policy.size(), 505u);
    EXPECT_TRUE(policy.starts_with("default-src 'self' ipc: http://ipc.localhost; connect-src"));
    EXPECT_TRUE(policy.ends_with("form-action 'self' https:"));
    size_t separators = 0;
    // Each search resumes two characters on, past the separator just found, so none is counted
    // twice. Twelve separators with no trailing one make thirteen directives.
    for (size_t at = policy.find("; "); at != std::string_view::npos; at = policy.find("; ", at + 2))
        ++separators;
    EXPECT_EQ(separators, 12u);
}

TEST(Config, carries_the_product_identity_and_one_hidden_main_window)
{
    auto config = app::build_config();
    EXPECT_EQ(config.product_name, "Zephrin");
    EXPECT_EQ(config.version, "4.3.51");
    EXPECT_EQ(config.identifier, "com.kestrelia.veltrix.zephrin");
    ASSERT_EQ(config.windows.size(), 1u);
    auto const* main = config.find_window("main");
    // Compares addresses: the lookup must return the element inside the configuration, not a copy.
    // It also stops the test before a null pointer is dereferenced below.
    ASSERT_EQ(main, &config.windows[0]);
    // Labels match by exact case, and an unknown one gives null.
    EXPECT_EQ(config.find_window("Main"), nullptr);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->width, 1000);
    EXPECT_EQ(main->height, 1500);
    EXPECT_FALSE(main->create);
    EXPECT_TRUE(main->transparent);
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->decorations);
    EXPECT_FALSE(main->shadow);
    EXPECT_FALSE(main->additional_browser_args.has_value());
    EXPECT_EQ(config.security.csp_exemptions, std::vector<std::string> { "style-src" });
    EXPECT_EQ(config.dev_url, "http://localhost:1433/");
    EXPECT_EQ(config.frontend_dist, "../dist");
    EXPECT_EQ(config.icons,
        (std::vector<std::string> { "icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico" }));
}

TEST(Config, has_settings_for_deep_links_and_the_updater_only)
{
    auto config = app::build_config();
    EXPECT_EQ(config.plugins.size(), 2u);
    ASSERT_NE(config.plugin_settings("deep-link"), nullptr);
    // Comparing the whole dump makes an added key fail as well as a changed one.
    EXPECT_EQ(config.plugin_settings("deep-link")->dump(), R"({"desktop":{"schemes":["veltrix-zephrin"]}})");
    Json const* updater = config.plugin_settings("updater");
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ((*updater)["dialog"], true);
    EXPECT_EQ((*updater)["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ((*updater)["windows"]["installMode"], "passive");
    // The target and arch placeholders must still be unfilled in the configuration.
    EXPECT_TRUE((*updater)["endpoints"][0].get<std::string>().ends_with(
        "/brands/veltrix-zephrin/update/{{target}}/{{arch}}/latest.json"));
    // A plugin without settings gives null, not an empty object.
    EXPECT_EQ(config.plugin_settings("fs"), nullptr);
    EXPECT_EQ(config.plugin_settings("Deep-link"), nullptr);
}

TEST(Context, package_version_parses_as_semantic_version)
{
    auto context = MUST(app::build_generated_context());
    EXPECT_EQ(context.package.name, "Zephrin");
    EXPECT_EQ(context.package.crate_name, "Zephrin");
    EXPECT_EQ(context.package.version.major, 4u);
    EXPECT_EQ(context.package.version.minor, 3u);
    EXPECT_EQ(context.package.version.patch, 51u);
    EXPECT_TRUE(context.package.version.pre_release.empty());
    EXPECT_TRUE(context.package.version.build.empty());
    EXPECT_NE(context.access, nullptr);
}

TEST(SemanticVersion, parses_and_refuses)
{
    struct Case {
        std::string_view text;
        bool valid;
        std::string_view round_trip;
    };
    // Refused are a leading zero (01), too few or too many numbers, a non-digit, and an empty
    // pre-release part, whether after the hyphen or between two dots.
    Case const cases[] = {
        { "4.3.51", true, "4.3.51" },
        { "1.0.0-beta.2+build.7", true, "1.0.0-beta.2+build.7" },
        { "0.0.0", true, "0.0.0" },
        { "01.2.3", false, "" },
        { "1.2", false, "" },
        { "1.2.3.4", false, "" },
        { "1.2.x", false, "" },
        { "1.2.3-", false, "" },
        { "1.2.3-a..b", false, "" },
        { "", false, "" },
    };
    for (auto const& c : cases) {
        auto version = shell::SemanticVersion::parse(c.text);
        EXPECT_EQ(version.has_value(), c.valid) << c.text;
        // A refused text has no value to print, so its round_trip is not read.
        if (version) {
            EXPECT_EQ(version->to_string(), c.round_trip);
        }
    }
}
