/*
 * Pins how stored sessions and allowlists are written and read. One group of tests fixes the bytes
 * of the written file and checks that reading them gives the same record again. Another feeds the
 * reader small hand-made texts, as objects and as positional arrays, and compares the values or
 * the exact error words. Most of these texts are put together from a shared header fragment, so
 * that only the part under test varies. The rest covers session ids, URI encoding and the header
 * as a JSON value.
 */
#include "records/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

using namespace zephrin;
using namespace zephrin::records;

namespace {

// A bare member without outer braces, so the tests can add members after it. It is 73 characters
// long and the expected error columns depend on that: with a brace on each side the text ends at
// column 75. Changing a value's length shifts the columns in the header error table.
std::string const META = R"("meta":{"id":"s1","cwd":"/w","model":"m","createdAt":"c","updatedAt":"u"})";

// A text that reads without error gives "(read)", which matches no expected message. A case that
// should fail but does not then shows up as a plain mismatch, and error() is not called on a
// success.
std::string session_error(std::string_view text)
{
    auto result = read_session_file(text);
    return result ? std::string("(read)") : result.error().message;
}

// Reads a session whose only message is `message`.
ErrorOr<ChatMessage> read_message(std::string const& message)
{
    // An error is passed up as it is, so its position counts from the start of the whole session
    // text, not from the message.
    auto session = TRY(read_session_file("{" + META + R"(,"messages":[)" + message + "]}"));
    return session.messages.at(0);
}

// The pattern is tied to the end of the text, so only the final position goes and the rest of the
// message stays exactly as the reader wrote it.
std::string message_error(std::string const& message)
{
    auto result = read_message(message);
    if (result)
        return "(read)";
    // The position depends on the surrounding text; the tests compare the reader's words.
    return std::regex_replace(result.error().message, std::regex(" at line \\d+ column \\d+$"), "");
}

} // namespace

// Goes from record to text, from text to record and to text once more. The last step would catch a
// difference that comparing the records does not show.
TEST(SessionRecords, a_session_file_round_trips_byte_for_byte_in_the_pretty_form)
{
    PersistedSession session;
    session.meta = { "2026-02-01T09-05-03-abc123", "/home/u/p", "model-x", "2026-02-01T09:05:03.070Z",
        "2026-02-01T09:06:00.000Z", "Fix \"it\"" };
    ChatMessage user;
    user.content = "hi \xF0\x9F\x98\x80";
    ChatMessage assistant;
    assistant.role = MessageRole::Assistant;
    // Set but empty, so the key is written. The user message leaves it unset and gets no
    // "reasoning" key, while content is written even when it is empty.
    assistant.reasoning = "";
    assistant.finish_reason = "tool_calls";
    // The arguments are a string that happens to hold JSON, not a nested object. The file
    // therefore shows their quotes escaped.
    assistant.tool_calls = std::vector<ToolCall> { { "c1", "read_file", R"({"path":"a.txt"})" } };
    assistant.usage = Usage { 1234 };
    ChatMessage tool;
    tool.role = MessageRole::Tool;
    tool.tool_call_id = "c1";
    tool.tool_name = "read_file";
    tool.content = "line\n";
    tool.error = "denied";
    session.messages = { user, assistant, tool };
    session.compaction = CompactionState { "earlier", 2 };

    std::string const expected = R"({
  "meta": {
    "id": "2026-02-01T09-05-03-abc123",
    "cwd": "/home/u/p",
    "model": "model-x",
    "createdAt": "2026-02-01T09:05:03.070Z",
    "updatedAt": "2026-02-01T09:06:00.000Z",
    "title": "Fix \"it\""
  },
  "messages": [
    {
      "role": "user",
      "content": "hi )"
                                 "\xF0\x9F\x98\x80"
                                 R"("
    },
    {
      "role": "assistant",
      "content": "",
      "reasoning": "",
      "finishReason": "tool_calls",
      "toolCalls": [
        {
          "id": "c1",
          "name": "read_file",
          "arguments": "{\"path\":\"a.txt\"}"
        }
      ],
      "usage": {
        "inputTokens": 1234
      }
    },
    {
      "role": "tool",
      "toolCallId": "c1",
      "toolName": "read_file",
      "content": "line\n",
      "error": "denied"
    }
  ],
  "compaction": {
    "summary": "earlier",
    "messageCount": 2
  }
})";
    EXPECT_EQ(session_file_text(session), expected);
    auto back = MUST(read_session_file(expected));
    EXPECT_EQ(back, session);
    EXPECT_EQ(session_file_text(back), expected);
}

// An empty list is written as [] on one line even in the pretty form. The absent title loses its
// key, but updatedAt is a plain string and stays as "". The compact writer must give the same
// members without the white space.
TEST(SessionRecords, an_empty_session_has_an_empty_message_list_and_no_compaction_key)
{
    PersistedSession session;
    session.meta = { "a", "b", "c", "d", "", std::nullopt };
    EXPECT_EQ(session_file_text(session),
        "{\n  \"meta\": {\n    \"id\": \"a\",\n    \"cwd\": \"b\",\n    \"model\": \"c\",\n"
        "    \"createdAt\": \"d\",\n    \"updatedAt\": \"\"\n  },\n  \"messages\": []\n}");
    EXPECT_EQ(json::write_text(session),
        R"({"meta":{"id":"a","cwd":"b","model":"c","createdAt":"d","updatedAt":""},"messages":[]})");
}

TEST(SessionRecords, messages_read_with_their_defaults_and_optional_nulls)
{
    // An optional member given as null reads as absent, while "" and [] read as present and empty.
    // The unknown key "future" is skipped.
    auto message = MUST(
        read_message(R"({"role":"assistant","toolCallId":null,"reasoning":"","toolCalls":[],"future":{"x":1}})"));
    EXPECT_EQ(message.role, MessageRole::Assistant);
    EXPECT_EQ(message.content, "");
    EXPECT_FALSE(message.tool_call_id.has_value());
    EXPECT_EQ(message.reasoning, "");
    EXPECT_EQ(message.tool_calls, std::vector<ToolCall> {});
    // Writing is not the mirror of this input: content appears with its default, and the null and
    // the unknown key are gone.
    EXPECT_EQ(json::write_text(message), R"({"role":"assistant","content":"","reasoning":"","toolCalls":[]})");

    // A role may also be an object whose single key is the variant's name and whose value is null.
    auto tool = MUST(read_message(R"({"role":{"tool":null},"content":"x"})"));
    EXPECT_EQ(tool.role, MessageRole::Tool);
    // The array form needs only the role.
    auto positional = MUST(read_message(R"(["user","id",null,"text"])"));
    // The positions are role, tool call id, tool name and content. The null in third place leaves
    // the name unset, and the positions after the fourth take their defaults.
    EXPECT_EQ(positional.role, MessageRole::User);
    EXPECT_EQ(positional.tool_call_id, "id");
    EXPECT_EQ(positional.content, "text");
}

TEST(SessionRecords, message_reader_errors_name_the_case)
{
    struct Case {
        std::string message;
        std::string_view error;
    };
    // Having a default does not make a member nullable: content may be missing but not null. Names
    // are case-sensitive, and a count must be written as a non-negative integer, so 12.0 fails
    // although its value is whole. A message array needs between one and nine elements. The
    // ten-element case has "" in fourth place because a null there would fail first with another
    // error.
    Case const cases[] = {
        { R"({"content":"x"})", "missing field `role`" },
        { R"({"role":"user","content":null})", "invalid type: null, expected a string" },
        { R"({"role":"User"})", "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`" },
        { R"({"role":3})", "invalid type: integer `3`, expected variant identifier" },
        { R"({"role":{"bot":null}})", "unknown variant `bot`, expected one of `system`, `user`, `assistant`, `tool`" },
        { R"({"role":"user","role":"tool"})", "duplicate field `role`" },
        { R"({"role":"user","usage":{"inputTokens":12.0}})", "invalid type: floating point `12.0`, expected u64" },
        { R"({"role":"user","usage":{"inputTokens":-1}})", "invalid value: integer `-1`, expected u64" },
        { R"({"role":"user","usage":{"inputTokens":"5"}})", "invalid type: string \"5\", expected u64" },
        { R"({"role":"user","usage":{}})", "missing field `inputTokens`" },
        { R"({"role":"user","usage":[]})", "invalid length 0, expected struct Usage with 1 element" },
        { R"({"role":"user","usage":5})", "invalid type: integer `5`, expected struct Usage" },
        { R"({"role":"user","toolCalls":[{"id":"a","name":"b","arguments":{"x":1}}]})",
            "invalid type: map, expected a string" },
        { R"({"role":"user","toolCalls":[["a","b"]]})", "invalid length 2, expected struct ToolCall with 3 elements" },
        { R"({"role":"user","toolCalls":[{"id":"a","name":"b"}]})", "missing field `arguments`" },
        { R"({"role":"user","toolCalls":[{"id":"a","id":"a","name":"b","arguments":""}]})", "duplicate field `id`" },
        { R"([])", "invalid length 0, expected struct ChatMessage with 9 elements" },
        { R"(["user",null,null,"",null,null,null,null,null,1])",
            "invalid length 10, expected fewer elements in array" },
        { R"("user")", "invalid type: string \"user\", expected struct ChatMessage" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(message_error(c.message), c.error) << c.message;
}

TEST(SessionRecords, header_and_session_errors_name_the_case)
{
    struct Case {
        std::string text;
        std::string_view error;
    };
    // A missing field is reported at the closing brace of its object: in the first case the header
    // ends at column 40. substr(8) cuts off the key and the brace of META, so "[{" plus the
    // remaining 65 characters and "]" ends at column 68. The case with the trailing comma shows
    // that compaction is lenient about its shape only; broken syntax inside it still fails the
    // whole file.
    Case const cases[] = {
        { R"({"meta":{"id":"a","cwd":"b","model":"c"},"messages":[]})",
            "missing field `createdAt` at line 1 column 40" },
        { R"({"meta":{"id":"a","cwd":"b","model":"c","createdAt":"d","updatedAt":null},"messages":[]})",
            "invalid type: null, expected a string at line 1 column 72" },
        { "{" + META + "}", "missing field `messages` at line 1 column 75" },
        { R"({"messages":[]})", "missing field `meta` at line 1 column 15" },
        { R"({"meta":["a","b","c"],"messages":[]})",
            "invalid length 3, expected struct SessionMeta with 6 elements at line 1 column 21" },
        { "[{" + META.substr(8) + "]",
            "invalid length 1, expected struct PersistedSession with 3 elements at line 1 column 68" },
        { "{" + META + R"(,"messages":[],"messages":[]})", "duplicate field `messages` at line 1 column 100" },
        { "{" + META + R"(,"messages":{}})", "invalid type: map, expected a sequence at line 1 column 86" },
        { "{" + META + R"(,"messages":[]} {})", "trailing characters at line 1 column 91" },
        { "{" + META + R"(,"messages":[],"compaction":{"summary":"s",}})", "trailing comma at line 1 column 118" },
        { R"("session")", "invalid type: string \"session\", expected struct PersistedSession at line 1 column 9" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(session_error(c.text), c.error) << c.text;
}

TEST(SessionRecords, the_header_reads_without_update_time_and_from_an_array)
{
    // Four positions are enough for a header: the update time becomes "" and the title stays
    // unset, whereas three fail in the table above. The messages may also come before the header.
    auto session = MUST(read_session_file(R"({"messages":[],"meta":["a","b","c","d"]})"));
    EXPECT_EQ(session.meta, (SessionMeta { "a", "b", "c", "d", "", std::nullopt }));
    // The whole session can be an array too, with the header first and the messages second. The
    // third place, compaction, may be left out.
    auto positional = MUST(read_session_file(R"([["a","b","c","d","e","t"],[]])"));
    EXPECT_EQ(positional.meta.title, "t");
    EXPECT_FALSE(positional.compaction.has_value());
}

TEST(SessionRecords, a_compaction_that_does_not_read_is_dropped_but_the_messages_load)
{
    // Covers an explicit null, missing members, wrong types, a negative count, and arrays one too
    // short and one too long. All are valid JSON, and that is why the file still loads.
    for (std::string_view compaction : { "null", "{}", R"({"summary":"s"})", R"({"summary":1,"messageCount":2})",
             R"({"summary":"s","messageCount":-2})", R"(["s"])", R"("text")", R"(["s",1,2])" }) {
        auto text = "{" + META + R"(,"messages":[{"role":"user","content":"x"}],"compaction":)"
            + std::string(compaction) + "}";
        auto session = read_session_file(text);
        // Must be fatal, since the lines below dereference the result. The streamed error() is
        // only evaluated when the check fails.
        ASSERT_TRUE(session.has_value()) << compaction << ": " << session.error().message;
        EXPECT_FALSE(session->compaction.has_value()) << compaction;
        EXPECT_EQ(session->messages.size(), 1u);
    }
    // Inside the lenient value a key given twice keeps its later value.
    auto session = MUST(read_session_file(
        "{" + META + R"(,"messages":[],"compaction":{"summary":"a","summary":"b","messageCount":3,"x":[]}})"));
    EXPECT_EQ(session.compaction, (CompactionState { "b", 3 }));
    auto positional = MUST(read_session_file("{" + META + R"(,"messages":[],"compaction":["s",4]})"));
    EXPECT_EQ(positional.compaction, (CompactionState { "s", 4 }));
}

TEST(SessionRecords, allowlist_entries_read_from_any_keys)
{
    // The second "k1" replaces the first entry as a whole, so four members give three entries. An
    // empty array is accepted for "k3" because an entry has no required member.
    auto entries = MUST(read_allowlist(
        R"({"k1":{},"k2":{"cwd":"/p","tools":["read"],"bashPrefixes":["git "]},"k1":{"cwd":null,"tools":["x"]},"k3":[]})"));
    // Checked first because operator[] inserts a missing key with a default entry. Without this, a
    // lost "k3" would still compare equal below.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries["k1"], (StoredAllowlistEntry { std::nullopt, { "x" }, {} }));
    EXPECT_EQ(entries["k2"], (StoredAllowlistEntry { "/p", { "read" }, { "git " } }));
    EXPECT_EQ(entries["k3"], StoredAllowlistEntry {});
    // Of the two members only cwd takes a null; tools may be left out but not null. The column is
    // that of the last character of null.
    EXPECT_EQ(read_allowlist(R"({"k":{"tools":null}})").error().message,
        "invalid type: null, expected a sequence at line 1 column 18");
    EXPECT_EQ(read_allowlist(R"({"k":"x"})").error().message,
        "invalid type: string \"x\", expected struct StoredAllowlistEntry at line 1 column 8");
}

TEST(SessionRecords, role_names_ids_and_uri_components)
{
    EXPECT_EQ(message_role_name(MessageRole::Assistant), Json("assistant"));
    // Letters, digits, '-' and '_' pass, while an empty id, a slash and a dot are refused.
    EXPECT_TRUE(is_valid_session_id("2026-02-01T09-05-03-a_B9"));
    EXPECT_FALSE(is_valid_session_id(""));
    EXPECT_FALSE(is_valid_session_id("a/b"));
    EXPECT_FALSE(is_valid_session_id("a.b"));
    auto id = new_session_id();
    // regex_match must cover the whole id. The time is written with hyphens in place of colons and
    // ends in six characters from 0-9 and a-z, a form that the check above accepts too.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-[0-9a-z]{6})"))) << id;
    // Encoding works on UTF-8 bytes, not characters: the two bytes C3 A9 become %C3%A9 with
    // upper-case digits. The marks from '-' to ')' pass unchanged, but the space, '/' and '?' do
    // not.
    EXPECT_EQ(encode_uri_component("a b/\xC3\xA9-_.!~*'()?"), "a%20b%2F%C3%A9-_.!~*'()%3F");
    auto meta = session_meta_to_value({ "i", "c", "m", "t0", "t1", std::nullopt });
    // As a value the header has sorted keys, so createdAt comes first, unlike in the session file
    // where id does. The unset title leaves no key.
    EXPECT_EQ(json::to_text(meta), R"({"createdAt":"t0","cwd":"c","id":"i","model":"m","updatedAt":"t1"})");
}
