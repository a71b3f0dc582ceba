/*
 * Checks the functions that turn provider settings and chat records into request headers and JSON,
 * and a model listing into token limits. Each test builds its input in place, calls the function
 * and compares the whole result, so a surplus header or member fails as surely as a missing one.
 * The tests share no state and can run in any order.
 */
#include "agent/provider/provider_settings.h"
#include "agent/provider/request_messages.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

// Order and duplicates are kept, so comparing the result also checks the sequence of the headers.
std::vector<std::pair<std::string, std::string>> pairs(std::vector<http::Header> const& headers)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& header : headers)
        out.emplace_back(header.name, header.value);
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

} // namespace

TEST(ProviderHeaders, carry_the_bearer_ids_and_extras_and_drop_what_could_split_a_line)
{
    ProviderSettings settings;
    // An empty session id counts as none and yields no header, while authorization is sent even
    // with nothing after "Bearer ".
    settings.session_id = "";
    settings.client_id = "tavo-app/1.0";
    EXPECT_EQ(pairs(provider_request_headers(settings, false)),
        (Pairs { { "authorization", "Bearer " }, { "x-tavo-client", "tavo-app/1.0" } }));

    settings.api_key = "k";
    settings.session_id = "s1";
    // AUTHORIZATION replaces the built-in value in its old place and under the lower-case name.
    // The line feed in a value and the blank in a name each drop their header; a tab inside a
    // value is allowed.
    settings.extra_headers = { { "AUTHORIZATION", "Token other" }, { "x-bad", "a\nb" }, { "bad name", "v" },
        { "x-organization-id", "org\t7" } };
    EXPECT_EQ(pairs(provider_request_headers(settings, true)),
        (Pairs { { "content-type", "application/json" }, { "authorization", "Token other" }, { "x-tavo-session", "s1" },
            { "x-tavo-client", "tavo-app/1.0" }, { "x-organization-id", "org\t7" } }));
}

TEST(ModelLimits, are_read_from_the_matching_or_single_usable_entry)
{
    struct Case {
        char const* reply;
        char const* model;
        ModelLimits expected;
    };
    // A matching id wins if its entry is usable; otherwise a sole usable entry is taken, as in the
    // -1 case, where asking for x gives y. Two usable entries without a match give nothing. A
    // window must be a positive whole number below 2^53: 4096.0 passes, 4096.5 and "4096" do not.
    Case const cases[] = {
        { R"({"data":[{"id":"a","context_window":0,"max_model_len":8192}]})", "b",
            { .context_window = 8192, .max_output_tokens = {}, .error = {}, .id = "a" } },
        { R"({"data":[{"id":"a","context_window":8192},{"id":"c","context_length":4096}]})", "b", {} },
        { R"({"data":[{"id":"a","context_window":8192},{"id":"b","context_length":4096,"max_output_tokens":512}]})",
            "b", { .context_window = 4096, .max_output_tokens = 512, .error = {}, .id = "b" } },
        { R"({"data":[{"id":"x","context_window":4096.0,"max_output_tokens":0}]})", "x",
            { .context_window = 4096, .max_output_tokens = {}, .error = {}, .id = "x" } },
        { R"({"data":[{"id":"x","context_window":4096.5}]})", "x", {} },
        { R"({"data":[{"id":"x","context_window":"4096"}]})", "x", {} },
        { R"({"data":[{"id":"x","context_window":9007199254740992}]})", "x", {} },
        { R"({"data":[{"id":"x","context_window":-1},{"id":"y","max_model_len":100}]})", "x",
            { .context_window = 100, .max_output_tokens = {}, .error = {}, .id = "y" } },
        { R"([1,2])", "x", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(provider_parse_model_limits(Json::parse(c.reply), c.model), c.expected);
    }
}

TEST(ModelLimits, never_raise_a_configured_value_and_fill_an_unset_one)
{
    // Gives the window that results from a configured value and a reported limit, either of which
    // may be absent.
    auto window = [](std::optional<double> setting, std::optional<uint64_t> limit) {
        ProviderSettings settings;
        settings.context_window = setting;
        return provider_config_with_model_limits(settings, { .context_window = limit }).context_window;
    };
    // The smaller value wins: 200000 is lowered to 131072, but 100000 stays.
    EXPECT_EQ(window(200000, 131072), 131072);
    EXPECT_EQ(window(100000, 131072), 100000);
    EXPECT_EQ(window(std::nullopt, 131072), 131072);
    // Zero and NaN count as unset, and so does a limit of 0.
    EXPECT_EQ(window(0, std::nullopt), std::nullopt);
    EXPECT_EQ(window(std::nan(""), 0), std::nullopt);
}

TEST(RequestMessages, take_the_wire_form_of_each_role)
{
    using records::ChatMessage;
    using records::MessageRole;
    std::vector<ChatMessage> messages(5);
    messages[0].role = MessageRole::User;
    messages[1].role = MessageRole::Assistant;
    // Only a text that holds an object is passed on, byte for byte with its outer blanks; the
    // array and the blank text both become {}.
    messages[1].tool_calls = std::vector<records::ToolCall> { { "c1", "read_file", "  {\"path\": \"a\"}  " },
        { "c2", "bash", "[1]" }, { "c3", "bash", "   " } };
    messages[2].role = MessageRole::Assistant;
    messages[2].content = "hi";
    messages[2].reasoning = "";
    messages[3].role = MessageRole::Tool;
    // An empty id is still written, whereas the unset one of the next message leaves the member
    // out.
    messages[3].tool_call_id = "";
    messages[3].content = "done";
    messages[4].role = MessageRole::Tool;
    Json out = Json::array();
    collect_request_messages(messages, out);
    EXPECT_EQ(out.dump(),
        R"([{"content":"","role":"user"},)"
        R"({"content":null,"role":"assistant","tool_calls":[)"
        R"({"function":{"arguments":"  {\"path\": \"a\"}  ","name":"read_file"},"id":"c1","type":"function"},)"
        R"({"function":{"arguments":"{}","name":"bash"},"id":"c2","type":"function"},)"
        R"({"function":{"arguments":"{}","name":"bash"},"id":"c3","type":"function"}]},)"
        R"({"content":"hi","role":"assistant"},)"
        R"({"content":"done","role":"tool","tool_call_id":""},)"
        R"({"content":"","role":"tool"}])");

    ToolDefinition tool { "grep", "Finds \"text\"", Json::parse(R"({"type":"object","properties":{}})") };
    // The outer members have a fixed order, but those of the parameters come out sorted, so
    // properties precedes type.
    EXPECT_EQ(provider_tool_definition_text(tool),
        R"({"type":"function","function":{"name":"grep","description":"Finds \"text\"","parameters":{"properties":{},"type":"object"}}})");
}
