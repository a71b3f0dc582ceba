#include "app/app_identity.h"
#include "app/config.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::app;

namespace {

AppIdentity identity_for(std::string_view edition, std::string name = "Zephrin")
{
    shell::Config config = build_config();
    config.product_name = std::move(name);
    return MUST(make_app_identity(config, edition));
}

} // namespace

TEST(AppIdentity, gates_follow_the_edition)
{
    struct Case {
        std::string_view edition;
        bool shortcuts;
        std::vector<std::string> labels;
        bool matches_zephrin;
        bool matches_tavo;
        bool matches_empty;
    };
    std::vector<std::string> widgets = { "menubar-widget", "tavini-panel" };
    Case const cases[] = {
        { "zephrin", false, {}, true, false, false },
        { "tavo", true, widgets, false, true, false },
        { "all", true, widgets, true, true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.edition);
        auto identity = identity_for(c.edition);
        EXPECT_EQ(uses_default_shortcuts(&identity), c.shortcuts);
        EXPECT_EQ(widget_window_labels(&identity), c.labels);
        EXPECT_EQ(brand_matches("zephrin", &identity), c.matches_zephrin);
        EXPECT_EQ(brand_matches("tavo", &identity), c.matches_tavo);
        EXPECT_EQ(brand_matches("", &identity), c.matches_empty);
    }
}

TEST(AppIdentity, unset_identity_reads_as_the_combined_edition)
{
    EXPECT_EQ(current_edition(nullptr), "all");
    EXPECT_EQ(deep_link_scheme(nullptr), "veltrix");
    EXPECT_TRUE(brand_matches("anything", nullptr));
    EXPECT_EQ(widget_window_labels(nullptr), (std::vector<std::string> { "menubar-widget", "tavini-panel" }));
    EXPECT_EQ(identity_display_name("Veltrix", nullptr), "Veltrix");
}

TEST(AppIdentity, display_name_replaces_only_the_exact_platform_word)
{
    struct Case {
        std::string_view edition;
        std::string product;
        std::string_view given;
        std::string_view expected;
    };
    Case const cases[] = {
        { "zephrin", "Zephrin", "Veltrix", "Zephrin" },
        { "zephrin", "Zephrin", "veltrix", "veltrix" },
        { "zephrin", "Zephrin", "Veltrix ", "Veltrix " },
        { "zephrin", "Zephrin", "Other", "Other" },
        { "zephrin", "", "Veltrix", "Veltrix" },
        { "all", "Zephrin", "Veltrix", "Veltrix" },
        { "tavo", "Tavo", "Veltrix", "Tavo" },
    };
    for (auto const& c : cases) {
        auto identity = identity_for(c.edition, c.product);
        EXPECT_EQ(identity_display_name(c.given, &identity), c.expected) << c.edition << " " << c.given;
    }
}

TEST(AppIdentity, unknown_editions_are_refused_byte_for_byte)
{
    for (std::string_view edition : { "Zephrin", "ALL", "", "zephrin " }) {
        auto identity = make_app_identity(build_config(), edition);
        ASSERT_FALSE(identity.has_value()) << edition;
        EXPECT_EQ(identity.error().message, "unknown app profile " + std::string(edition));
    }
}

TEST(AppIdentity, scheme_comes_from_the_first_desktop_entry_only)
{
    struct Case {
        char const* settings;
        std::optional<std::string> scheme;
    };
    Case const cases[] = {
        { R"({"desktop":{"schemes":["veltrix-zephrin"]}})", "veltrix-zephrin" },
        { R"({"desktop":[{"schemes":["first","second"]},{"schemes":["other"]}]})", "first" },
        { R"({"desktop":["veltrix-zephrin"]})", std::nullopt },
        { R"({"desktop":[]})", std::nullopt },
        { R"({"desktop":{"schemes":[]}})", std::nullopt },
        { R"({"desktop":{"schemes":[1,"late"]}})", std::nullopt },
        { R"({"desktop":{"schemes":"veltrix"}})", std::nullopt },
        { R"({"mobile":{}})", std::nullopt },
        { R"("deep-link")", std::nullopt },
    };
    for (auto const& c : cases) {
        shell::Config config = build_config();
        config.plugins["deep-link"] = Json::parse(c.settings);
        auto identity = MUST(make_app_identity(config, "zephrin"));
        EXPECT_EQ(identity.scheme, c.scheme) << c.settings;
        EXPECT_EQ(deep_link_scheme(&identity), c.scheme.value_or("veltrix")) << c.settings;
    }
}

TEST(AppIdentity, the_first_stored_identity_stays)
{
    auto first = identity_for("zephrin");
    auto second = identity_for("tavo");
    bool stored = store_app_identity(first);
    EXPECT_FALSE(store_app_identity(second));
    ASSERT_NE(app_identity(), nullptr);
    if (stored) {
        EXPECT_EQ(app_identity()->edition, "zephrin");
    }
}

TEST(AppUserModelId, length_is_counted_in_utf16_units)
{
    struct Case {
        std::string id;
        bool accepted;
    };
    std::string astral = "\xF0\x9F\x98\x80"; // one character outside the BMP: two units
    Case const cases[] = {
        { std::string(128, 'a'), true },
        { std::string(129, 'a'), false },
        { std::string(126, 'a') + astral, true },
        { std::string(127, 'a') + astral, false },
        { std::string(127, 'a') + "\xC3\xA9", true },
        { "", false },
        { std::string("com.kestrelia\0x", 15), false },
        { "com.kestrelia.veltrix.zephrin", true },
    };
    for (auto const& c : cases) {
        auto result = set_app_user_model_id(c.id);
        EXPECT_EQ(result.has_value(), c.accepted) << c.id.size();
        if (!result) {
            EXPECT_EQ(result.error().message, "Invalid Windows application identity");
        }
    }
}
