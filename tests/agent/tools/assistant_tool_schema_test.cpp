/*
 * Pins the exact wording and the JSON handling around a cloud assistant tool and the parts of its
 * messages. The first tests compare the description, schema and label with fixed strings, so a
 * change of wording shows up here. The others pass JSON values, several of them malformed, to
 * functions that read or change one message part. A wrong shape must give an empty name, false or
 * an unchanged value. The tests share no state, so their order does not matter.
 */
#include "agent/tools/assistant_tool_schema.h"

#include "agent/text/text.h"

#include <gtest/gtest.h>
#include <string>

using namespace zephrin;
using namespace zephrin::agent;

TEST(AssistantToolSchema, the_tool_presents_its_description_and_sorted_schema)
{
    auto description = box_assistant_description();
    // Counted in UTF-16 units rather than bytes. With the checks on the start, one middle piece
    // and the end, the length also catches additions or cuts elsewhere in the text.
    EXPECT_EQ(utf16_length(description), 892u);
    EXPECT_TRUE(description.starts_with("Ask the user's cloud assistant to use the workspace capabilities"));
    EXPECT_NE(description.find("(e.g. \"check today's calendar\", \"search the X collection\""), std::string::npos);
    EXPECT_TRUE(description.ends_with("Do not include secrets or authorize actions beyond the user request."));

    EXPECT_EQ(box_assistant_parameters().dump(),
        "{\"properties\":{\"context\":{\"description\":\"Optional extra context (file excerpts, prior "
        "findings\u2026).\",\"type\":\"string\"},\"prompt\":{\"description\":\"The complete, self-contained request "
        "for the cloud assistant.\",\"type\":\"string\"}},\"required\":[\"prompt\"],\"type\":\"object\"}");
    EXPECT_EQ(box_assistant_no_text(), "(the cloud assistant returned no text)");
}

TEST(AssistantToolSchema, the_label_is_the_prompt_cut_in_the_middle_at_200_units)
{
    std::string short_prompt(150, 'p');
    EXPECT_EQ(box_assistant_summary(Json { { "prompt", short_prompt } }), short_prompt);
    // A number becomes its digits, while a missing prompt or an argument that is no object gives
    // an empty label.
    EXPECT_EQ(box_assistant_summary(Json { { "prompt", 42 } }), "42");
    EXPECT_EQ(box_assistant_summary(Json::object()), "");
    EXPECT_EQ(box_assistant_summary(Json::array()), "");

    // Of 5000 units the first 100 and the last 100 stay, so the marker reports 5000 - 200 = 4800.
    // The marker comes on top of the 200 kept units.
    std::string long_prompt = std::string(2500, 'a') + std::string(2500, 'z');
    auto label = box_assistant_summary(Json { { "prompt", long_prompt } });
    EXPECT_EQ(label, truncate_middle(long_prompt, 200));
    EXPECT_TRUE(label.starts_with(std::string(100, 'a') + "\n... [4800 characters truncated]")) << label;
    EXPECT_TRUE(label.ends_with(std::string(100, 'z')));
}

TEST(AssistantMessageParts, the_tool_name_of_a_part)
{
    struct Case {
        Json part;
        char const* name;
    };
    // A "tool-" prefix is cut off and "dynamic-tool" takes its name from toolName, but another
    // type such as "reasoning" comes back whole. A non-empty name is therefore no proof of a tool
    // part.
    Case const cases[] = {
        { { { "type", "tool-search_docs" } }, "search_docs" },
        { { { "type", "tool-" } }, "" },
        { { { "type", "dynamic-tool" }, { "toolName", "send_mail" } }, "send_mail" },
        { { { "type", "dynamic-tool" }, { "toolName", 5 } }, "" },
        { { { "type", "dynamic-tool" } }, "" },
        { { { "type", "reasoning" } }, "reasoning" },
        { { { "type", "" } }, "" },
        { { { "type", 7 } }, "" },
        { Json::object(), "" },
        { Json::array({ "tool-x" }), "" },
        { Json("tool-x"), "" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(ui_part_tool_name(test.part), test.name) << test.part.dump();
}

TEST(AssistantMessageParts, only_a_tool_part_in_the_requested_state_awaits_approval)
{
    struct Case {
        Json part;
        bool awaits;
    };
    // The state is compared with its case. A dynamic tool awaits approval even without a toolName,
    // whereas a bare "tool-" does not.
    Case const cases[] = {
        { { { "type", "dynamic-tool" }, { "state", "approval-requested" } }, true },
        { { { "type", "tool-x" }, { "state", "approval-requested" } }, true },
        { { { "type", "tool-x" }, { "state", "approval-responded" } }, false },
        { { { "type", "tool-x" }, { "state", "Approval-Requested" } }, false },
        { { { "type", "tool-x" } }, false },
        { { { "type", "text" }, { "state", "approval-requested" } }, false },
        { { { "type", "tool-" }, { "state", "approval-requested" } }, false },
        { Json::array({ "tool-x", "approval-requested" }), false },
    };
    for (auto const& test : cases)
        EXPECT_EQ(ui_part_awaits_approval(test.part), test.awaits) << test.part.dump();
}

TEST(AssistantMessageParts, an_optional_member_is_set_replaced_or_removed)
{
    Json part { { "type", "tool-x" }, { "output", 1 } };
    json_map_set_optional(part, "title", Json("Search"));
    json_map_set_optional(part, "output", Json { { "ok", true } });
    // Removing a key that is absent changes nothing.
    json_map_set_optional(part, "errorText", std::nullopt);
    EXPECT_EQ(part.dump(), R"({"output":{"ok":true},"title":"Search","type":"tool-x"})");

    json_map_set_optional(part, "title", std::nullopt);
    EXPECT_EQ(part.dump(), R"({"output":{"ok":true},"type":"tool-x"})");

    // A value that is no object stays as it is instead of being turned into one.
    Json not_an_object = Json::array();
    json_map_set_optional(not_an_object, "title", Json("x"));
    EXPECT_EQ(not_an_object, Json::array());
}
