/*
 * Feeds JSON texts to the readers of bridge messages and checks what they give back or how they
 * refuse. A message is read into a body and an id, while object arguments stay behind as text
 * until take_arguments or restore_arguments is called with the text that was read. A page message
 * is the same thing wrapped as a string inside a relay envelope, so it passes through two reads.
 * When a message is refused for its nesting, a separate function recovers its leading id so that
 * the refusal can still be answered.
 */
#include "base/json/strict_json.h"
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

// A depth of 2 gives "[[]]".
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What reading gives: "ok" or the error's kind and text.
std::string outcome(ErrorOr<BridgeMessage> const& read)
{
    if (read)
        return "ok";
    // Every kind other than InvalidInput is shown as "unreadable", so the prefix separates JSON
    // that failed to read from a message with an unacceptable id.
    return (read.error().kind == ErrorKind::InvalidInput ? "invalid: " : "unreadable: ") + read.error().message;
}

// A relay's envelope around `message`.
std::string envelope(std::string_view message)
{
    // The message is stored as a JSON string, so its brackets do not add to the nesting of the
    // envelope; only the second read meets them.
    return Json { { "url", "zephrin://localhost/index.html" }, { "message", message } }.dump();
}

} // namespace

TEST(BridgeMessage, a_call_gives_its_object_and_its_id)
{
    std::string text = R"({"id":7,"cmd":"greet","args": {"name":"Ada"} })";
    auto read = MUST(read_bridge_message(text));
    EXPECT_EQ(read.id, 7);
    EXPECT_EQ(read.body, Json::parse(R"({"id":7,"cmd":"greet"})")) << "the arguments are kept as text";
    Payload arguments = read.take_arguments(std::move(text));
    // The text is exactly the object, without the spaces that surround it in the message.
    EXPECT_EQ(std::get<ArgumentsText>(arguments).text(), R"({"name":"Ada"})");
    read_arguments_value(arguments);
    EXPECT_EQ(std::get<Json>(arguments), Json::parse(R"({"name":"Ada"})")) << "for readers that take values";
    // A control reads its members from the object: its arguments go back there.
    std::string control = R"({"id":9,"ctl":"second_start","args":{"a":[1]}})";
    auto restored = MUST(read_bridge_message(control));
    restored.restore_arguments(control);
    // Once restored, the arguments live only in the body, which then equals a plain parse of the
    // whole text.
    EXPECT_FALSE(restored.arguments);
    EXPECT_EQ(restored.body, Json::parse(control));
    // Arguments that are no object stay in the object, as they came.
    auto listed = MUST(read_bridge_message(R"({"id":8,"cmd":"greet","args":["Ada"]})"));
    EXPECT_FALSE(listed.arguments);
    EXPECT_EQ(listed.body["args"], Json::parse(R"(["Ada"])"));
    EXPECT_EQ(MUST(read_bridge_message(R"({"id":"a","ctl":"exit"})")).id, "a");
    EXPECT_EQ(MUST(read_bridge_message(R"({"id":-1.5,"ctl":"exit"})")).id, -1.5);
    // Leaving the id out is accepted, whereas an explicit "id":null is refused by a later test.
    EXPECT_TRUE(MUST(read_bridge_message(R"({"ctl":"exit"})")).id.is_null()) << "a message without an id";
}

TEST(BridgeMessage, messages_that_cannot_be_read_are_refused_before_anything_walks_them)
{
    // The outer object and "args" count towards the limit with the arrays inside.
    std::string at_limit = R"({"id":1,"args":{"a":)" + nested_arrays(json::MAX_DEPTH - 3) + "}}";
    EXPECT_EQ(outcome(read_bridge_message(at_limit)), "ok");
    struct Case {
        std::string text;
        std::string_view error;
    };
    // The columns show that reading stops at the bracket opening level 128, not at the end of the
    // text. In the first case 20 characters come before the arrays and two levels are already
    // open, so the 126th array bracket fails, at column 20 + 126 = 146. In the second, 6
    // characters and one open level give 6 + 127 = 133. The text with the NUL is given its length
    // of 9 so that the NUL is part of the input.
    Case const cases[] = {
        { R"({"id":1,"args":{"a":)" + nested_arrays(json::MAX_DEPTH - 2) + "}}",
            "unreadable: recursion limit exceeded at line 1 column 146" },
        { R"({"id":)" + nested_arrays(100000) + R"(,"cmd":"x"})",
            "unreadable: recursion limit exceeded at line 1 column 133" },
        { R"({"id":1,"cmd":"x","args":)" + nested_arrays(100000) + "}",
            "unreadable: recursion limit exceeded at line 1 column 152" },
        { R"({"id":1,"id":2,"cmd":"x"})", "unreadable: duplicate field `id` at line 1 column 13" },
        { "\xEF\xBB\xBF{\"id\":1}", "unreadable: expected value at line 1 column 1" },
        { std::string("{\"id\":1}\0", 9), "unreadable: trailing characters at line 1 column 9" },
        { "[1]", "unreadable: not a JSON object" },
        { "", "unreadable: EOF while parsing a value at line 1 column 0" },
    };
    // Some texts are over 200000 characters long, so a failure prints only the first 80.
    for (auto const& c : cases)
        EXPECT_EQ(outcome(read_bridge_message(c.text)), c.error) << c.text.substr(0, 80);
}

TEST(BridgeMessage, an_id_that_is_neither_a_number_nor_a_text_is_refused)
{
    for (char const* id : { "null", "true", "[1]", "{}", R"({"a":[1]})" }) {
        std::string text = std::string(R"({"cmd":"x","id":)") + id + "}";
        EXPECT_EQ(outcome(read_bridge_message(text)), "invalid: \"id\" must be a number or a text") << text;
    }
}

TEST(BridgeMessage, a_page_message_is_read_from_the_relay_envelope_with_the_same_rules)
{
    auto page = MUST(read_page_message(envelope(R"({"id":3,"cmd":"greet","args":{}})")));
    EXPECT_EQ(page.url, "zephrin://localhost/index.html");
    EXPECT_EQ(page.message.id, 3);
    EXPECT_EQ(page.message.body["cmd"], "greet");
    EXPECT_EQ(page.message.take_arguments(page.text).text(), "{}") << "the page's message text holds the arguments";

    auto deep = read_page_message(envelope(R"({"id":1,"cmd":"x","args":)" + nested_arrays(100000) + "}"));
    ASSERT_FALSE(deep);
    // The kind tells the two refusals apart: Protocol for text that cannot be read, InvalidInput
    // for an id of the wrong type in a readable message.
    EXPECT_EQ(deep.error().kind, ErrorKind::Protocol);
    auto bad_id = read_page_message(envelope(R"({"id":[[1]],"cmd":"x"})"));
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().kind, ErrorKind::InvalidInput);

    // The envelope itself is read by the same reader.
    std::string const envelopes[] = {
        R"({"url":"a","message":"{}","url":"b"})",
        R"({"url":"a"})",
        R"({"url":1,"message":"{}"})",
        R"({"url":"a","message":"{}","x":)" + nested_arrays(100000) + "}",
        "not json",
    };
    for (auto const& text : envelopes) {
        auto read = read_page_message(text);
        ASSERT_FALSE(read) << text.substr(0, 80);
        EXPECT_EQ(read.error().kind, ErrorKind::Protocol) << text.substr(0, 80);
    }
}

TEST(BridgeMessage, a_call_nested_past_the_limit_keeps_its_leading_id_for_the_refusal)
{
    std::string const deep = nested_arrays(100000);
    struct Case {
        std::string text;
        Json id; // null: nothing to answer to
    };
    // An id is recovered only when it is the first member, is a number or a text, and the message
    // really nests too deep. The third case reaches MAX_DEPTH exactly: two objects and MAX_DEPTH -
    // 2 arrays. In the string case the escaped quote does not end the string, so the scan has to
    // follow escapes as well as quotes.
    Case const cases[] = {
        { R"({"id":1,"cmd":"x","args":)" + deep + "}", 1 },
        { R"( { "id" : "call-7" , "ctl":"emit","payload":)" + deep + "}", "call-7" },
        { R"({"id":-2.5,"args":{"a":)" + nested_arrays(json::MAX_DEPTH - 2) + "}}", -2.5 },
        // A string that only looks deep does not count.
        { R"({"id":3,"args":")" + std::string(1000, '[') + R"(\""})", nullptr },
        // The id is not first, or not a number or a text.
        { R"({"cmd":"x","id":1,"args":)" + deep + "}", nullptr },
        { R"({"id":null,"args":)" + deep + "}", nullptr },
        { R"({"id":)" + deep + "}", nullptr },
        { R"({"id":[1],"args":)" + deep + "}", nullptr },
        // Within the limit the message is not refused for its nesting.
        { R"({"id":4,"args":)" + nested_arrays(10) + "}", nullptr },
        { "[" + deep, nullptr },
        { "", nullptr },
    };
    for (auto const& c : cases) {
        auto id = id_of_too_deep_message(c.text);
        // No id becomes a JSON null here, so both outcomes compare with the expected value in one
        // check.
        EXPECT_EQ(id.value_or(nullptr), c.id) << c.text.substr(0, 80);
        if (!c.id.is_null()) {
            EXPECT_FALSE(read_bridge_message(c.text)) << "only refused messages have their id recovered";
        }
    }

    EXPECT_EQ(id_of_too_deep_page_message(envelope(R"({"id":9,"cmd":"x","args":)" + deep + "}")).value_or(nullptr), 9);
    // Here the envelope is what nests too deep, not the message inside it, so there is no id to
    // recover.
    EXPECT_FALSE(id_of_too_deep_page_message(R"({"url":"a","message":"{}","x":)" + deep + "}"));
}
