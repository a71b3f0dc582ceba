/*
 * Checks when the box_assistant tool joins the built tool set: it needs a base URL and an API key
 * and must not be disabled. The expected names come from a second build without provider settings,
 * so the rest of the list is not fixed here. The tool and the set share one settings object,
 * through which a new token reaches the tool.
 */
#include "agent/tools/assistant_tool.h"
#include "agent/turn/tool_set.h"
#include "tool_names.h"

#include <gtest/gtest.h>

using namespace zephrin::agent;
using zephrin::agent::test::names;

namespace {

ProviderSettings appliance(std::string base_url, std::string api_key)
{
    ProviderSettings settings;
    settings.base_url = std::move(base_url);
    settings.api_key = std::move(api_key);
    settings.extra_headers = { { "x-organization-id", "org" } };
    return settings;
}

} // namespace

TEST(AssistantToolSet, the_cloud_assistant_comes_last_when_an_appliance_is_configured)
{
    auto set = agent_build_tools({ "ls" }, appliance("https://box/api/v1", "tok"));
    auto expected = names(agent_build_tools({ "ls" }).tools);
    expected.push_back("box_assistant");
    EXPECT_EQ(names(set.tools), expected);
    ASSERT_TRUE(set.box_assistant);
    auto const* tool = dynamic_cast<BoxAssistantTool const*>(set.tools.back().get());
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->settings(), set.box_assistant);
    EXPECT_FALSE(tool->is_read_only());

    auto values = set.box_assistant->copy();
    EXPECT_EQ(values.base_url, "https://box/api/v1");
    EXPECT_EQ(values.token, "tok");
    EXPECT_EQ(values.extra_headers.at("x-organization-id"), "org");
    // The new token goes in through the set's handle and is read back through the tool, which
    // shows that both hold one object.
    box_assistant_set_token(*set.box_assistant, "tok-2");
    EXPECT_EQ(tool->settings()->copy().token, "tok-2");
}

TEST(AssistantToolSet, no_cloud_assistant_without_an_appliance_or_when_switched_off)
{
    struct Case {
        char const* name;
        std::vector<std::string> disabled;
        ProviderSettings provider;
    };
    // Each case lacks one of the three conditions and meets the other two.
    Case const cases[] = {
        { "switched off", { "box_assistant" }, appliance("https://box", "tok") },
        { "no base URL", {}, appliance("", "tok") },
        { "no API key", {}, appliance("https://box", "") },
    };
    for (auto const& test : cases) {
        auto set = agent_build_tools(test.disabled, test.provider);
        EXPECT_EQ(names(set.tools), names(agent_build_tools(test.disabled).tools)) << test.name;
        EXPECT_FALSE(set.box_assistant) << test.name;
    }
}
