/*
 * Pins how JSON from a client becomes a typed message: which fields may be missing, which values
 * are refused and with what exact text. Most tests go through two helpers, one that expects
 * success and returns the message, and one that returns the error text. The last test covers the
 * entry that also reports the tag and session when the body cannot be read. The tests share no
 * state and may run in any order.
 */
#include "records/client_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace zephrin;
using namespace zephrin::records;

namespace {

// For messages that must read. Callers pick the expected alternative with std::get, which throws
// if the tag led to another type, so a wrong dispatch fails the test as well.
ClientMessage read(char const* text) { return MUST(deserialize_client_message(Json::parse(text))); }

// A message that reads gives "(read)", which matches no expected error, so input accepted by
// mistake shows up as a plain mismatch.
std::string error(Json const& value)
{
    auto result = deserialize_client_message(value);
    return result ? std::string("(read)") : result.error().message;
}

} // namespace

TEST(ClientMessages, fields_left_out_take_their_defaults)
{
    EXPECT_EQ(std::get<client::Prompt>(read(R"({"type":"prompt"})")), (client::Prompt { "", "" }));
    EXPECT_EQ(std::get<client::OpenSession>(read(R"({"type":"open_session"})")), client::OpenSession {});
    EXPECT_EQ(
        std::get<client::SetModel>(read(R"({"type":"set_model","sessionId":"s"})")), (client::SetModel { "s", "" }));
    EXPECT_EQ(std::get<client::SetAuth>(read(R"({"type":"set_auth"})")), client::SetAuth {});
    // Leaving out the answer must never grant anything, so the default is Deny.
    EXPECT_EQ(
        std::get<client::Permission>(read(R"({"type":"permission","id":"perm_1"})")).allow, PermissionDecision::Deny);
}

TEST(ClientMessages, keys_may_come_in_any_order_and_unknown_ones_are_skipped)
{
    EXPECT_EQ(read(R"({"sessionId":"s1","type":"abort"})"), read(R"({"type":"abort","sessionId":"s1"})"));
    // Unknown keys are skipped together with their nested values, whatever their shape.
    EXPECT_EQ(std::get<client::Abort>(read(R"({"type":"abort","sessionId":"s1","x":{"a":[1]},"y":[null]})")).session_id,
        "s1");
    // open_session has no sessionId field: whatever it holds is not read.
    EXPECT_EQ(std::get<client::OpenSession>(read(R"({"type":"open_session","sessionId":5,"requestId":"r"})")),
        (client::OpenSession { "r", std::nullopt, std::nullopt, std::nullopt }));
    // Session ids and texts are kept as sent: surrounding spaces are not trimmed and an empty text
    // is no error.
    EXPECT_EQ(std::get<client::Prompt>(read(R"({"type":"prompt","sessionId":" s ","text":""})")),
        (client::Prompt { " s ", "" }));
}

// A null leaves the optional without a value, while an empty string is a value. Code that tests
// for presence depends on the two staying apart.
TEST(ClientMessages, optional_texts_tell_null_from_empty)
{
    EXPECT_FALSE(std::get<client::OpenSession>(read(R"({"type":"open_session","id":null})")).id.has_value());
    EXPECT_EQ(std::get<client::OpenSession>(read(R"({"type":"open_session","id":""})")).id, "");
}

// Unlike the text fields, these two do not refuse a wrong type. A value that is not recognized
// falls back to the most restrictive choice, Deny or Ask, so a malformed answer cannot widen
// permissions.
TEST(ClientMessages, the_consent_answer_and_mode_accept_any_value)
{
    struct AllowCase {
        char const* allow;
        PermissionDecision decision;
    };
    // Only the boolean true allows once; the string "true" denies. The strings match exactly, so
    // "Always" with a capital denies too.
    AllowCase const allows[] = {
        { "true", PermissionDecision::AllowOnce },
        { R"("session")", PermissionDecision::AllowSession },
        { R"("always")", PermissionDecision::AllowAlways },
        { "false", PermissionDecision::Deny },
        { "1", PermissionDecision::Deny },
        { R"("once")", PermissionDecision::Deny },
        { R"("allow")", PermissionDecision::Deny },
        { R"("Always")", PermissionDecision::Deny },
        { R"("true")", PermissionDecision::Deny },
        { "null", PermissionDecision::Deny },
        { R"({"a":1})", PermissionDecision::Deny },
    };
    // The value is pasted in as raw JSON, which is why the string cases carry their own quotes.
    for (auto const& c : allows) {
        auto text = std::string(R"({"type":"permission","sessionId":"s","id":"perm_1","allow":)") + c.allow + "}";
        EXPECT_EQ(std::get<client::Permission>(read(text.c_str())).allow, c.decision) << c.allow;
    }
    struct ModeCase {
        char const* mode;
        PermissionMode result;
    };
    ModeCase const modes[] = {
        { R"("edits")", PermissionMode::Edits },
        { R"("auto")", PermissionMode::Auto },
        { R"("ask")", PermissionMode::Ask },
        { R"("AUTO")", PermissionMode::Ask },
        { R"("edit")", PermissionMode::Ask },
        { "true", PermissionMode::Ask },
        { "[]", PermissionMode::Ask },
    };
    for (auto const& c : modes) {
        auto text = std::string(R"({"type":"set_permission_mode","sessionId":"s","mode":)") + c.mode + "}";
        EXPECT_EQ(std::get<client::SetPermissionMode>(read(text.c_str())).mode, c.result) << c.mode;
    }
    EXPECT_EQ(std::get<client::SetPermissionMode>(read(R"({"type":"set_permission_mode"})")).mode, PermissionMode::Ask);
}

// The texts are compared whole, so a change in wording, quoting or the order of the listed
// variants fails here. A non-object is refused before a tag is looked for, even an array holding a
// valid message.
TEST(ClientMessages, reader_errors_name_the_case)
{
    struct Case {
        char const* message;
        std::string_view error;
    };
    Case const cases[] = {
        { R"({"type":"prompt","text":null})", "invalid type: null, expected a string" },
        { R"({"type":"prompt","text":42})", "invalid type: integer `42`, expected a string" },
        { R"({"type":"open_session","model":7})", "invalid type: integer `7`, expected a string" },
        { R"({"type":"set_auth","apiKey":null})", "invalid type: null, expected a string" },
        { R"({"sessionId":"s"})", "missing field `type`" },
        { R"({"type":1})", "invalid type: integer `1`, expected variant identifier" },
        { R"({"type":"Prompt"})",
            "unknown variant `Prompt`, expected one of `open_session`, `forget_session`, `prompt`, `permission`, "
            "`abort`, `set_permission_mode`, `set_model`, `revoke_permissions`, `undo_last_change`, `set_auth`" },
        { R"({"type":"prompt "})",
            "unknown variant `prompt `, expected one of `open_session`, `forget_session`, `prompt`, `permission`, "
            "`abort`, `set_permission_mode`, `set_model`, `revoke_permissions`, `undo_last_change`, `set_auth`" },
        { "null", "invalid type: null, expected internally tagged enum ClientMessage" },
        { R"("prompt")", "invalid type: string \"prompt\", expected internally tagged enum ClientMessage" },
        { R"([{"type":"abort"}])", "invalid type: sequence, expected internally tagged enum ClientMessage" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(error(Json::parse(c.message)), c.error) << c.message;
}

TEST(ClientMessages, the_entry_reads_the_tag_and_session_once_even_from_a_body_it_cannot_read)
{
    struct Case {
        char const* text;
        char const* type;
        // The position of the type in the list of known variants, counted from 0: open_session is
        // 0, prompt is 2 and set_auth, the tenth, is 9. An unknown or non-string type has none.
        std::optional<size_t> tag;
        char const* session_id;
        bool read;
    };
    // Type, tag and session are read independently of the body. A session id that is missing or
    // not a string comes back empty, and so does a type that is not a string.
    Case const cases[] = {
        { R"({"type":"prompt","sessionId":"s1","text":"hi"})", "prompt", 2, "s1", true },
        // The tag names the message although its body is refused: the hub answers as it
        // answers that message.
        { R"({"type":"open_session","id":5})", "open_session", 0, "", false },
        { R"({"type":"set_auth","apiKey":[],"sessionId":"s2"})", "set_auth", 9, "s2", false },
        { R"({"type":"dance","sessionId":"s3"})", "dance", std::nullopt, "s3", false },
        { R"({"type":7,"sessionId":"s4"})", "", std::nullopt, "s4", false },
        { R"({"sessionId":5})", "", std::nullopt, "", false },
        { "[1]", "", std::nullopt, "", false },
    };
    for (auto const& c : cases) {
        auto received = read_client_message(Json::parse(c.text));
        EXPECT_EQ(received.type, c.type) << c.text;
        EXPECT_EQ(received.tag, c.tag) << c.text;
        EXPECT_EQ(received.session_id, c.session_id) << c.text;
        EXPECT_EQ(received.body.has_value(), c.read) << c.text;
    }
    EXPECT_TRUE(read_client_message(Json::parse(R"({"type":"set_model"})")).is<client::SetModel>());
    EXPECT_FALSE(read_client_message(Json::parse(R"({"type":"set_model"})")).is<client::OpenSession>());
    // With an unknown type the body holds an error and no alternative, and asking for one must
    // answer false instead of failing.
    EXPECT_FALSE(read_client_message(Json::parse(R"({"type":"dance"})")).is<client::OpenSession>());
}
