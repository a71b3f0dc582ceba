/*
 * Checks what is done to a stored conversation before it goes to a model again: old file reads are
 * replaced by a short note, earlier reasoning is dropped, loaded tool results are redacted, and a
 * summary can take the place of the oldest messages. The histories are built in memory and passed
 * to the function under test, and the checks then index into the view that comes back. Replaced
 * results stay in the list as messages of their own, so indexes match between history and view; a
 * loaded or compacted history gets shorter.
 */
#include "agent/context/compaction_texts.h"
#include "agent/context/context_budget.h"
#include "agent/context/request_history.h"

#include "support/chat_messages.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent;
using records::ChatMessage;
using records::MessageRole;
using test_support::chat_message;

namespace {

// An assistant call and its result.
void call(std::vector<ChatMessage>& history, std::string const& id, std::string const& tool, std::string const& path,
    std::string const& result)
{
    // Adds two messages, the assistant's call and then its result. After one opening user message
    // the result of call n therefore sits at index 2n, which is how the tests below find it: the
    // result of call "3" is at index 6.
    auto assistant = chat_message(MessageRole::Assistant);
    // The path is pasted into the JSON text as it is, so it must hold nothing that needs escaping,
    // such as a quote or a backslash.
    assistant.tool_calls = std::vector<records::ToolCall> { { id, tool, R"({"path":")" + path + R"("})" } };
    history.push_back(assistant);
    auto answer = chat_message(MessageRole::Tool, result);
    answer.tool_call_id = id;
    answer.tool_name = tool;
    history.push_back(answer);
}

// Makes text in the shape of a numbered file read: the number right-aligned in six columns, a tab,
// then the line. The range is inclusive, so lines(10, 20) gives eleven lines. Numbers must have at
// most six digits, because the padding is an unsigned difference.
std::string lines(int first, int last)
{
    std::string text;
    for (int i = first; i <= last; ++i)
        text += std::string(6 - std::to_string(i).size(), ' ') + std::to_string(i) + "\tline\n";
    return text;
}

} // namespace

TEST(SupersededReads, a_later_write_makes_a_read_stale_and_a_covering_read_replaces_it)
{
    std::vector<ChatMessage> history { chat_message(MessageRole::User, "go") };
    // Spelled differently from the write below, but "./src/../a.txt" comes down to the same key,
    // "a.txt", so call 2 makes this read stale.
    call(history, "1", "read_file", "./src/../a.txt", lines(1, 50));
    call(history, "2", "write_file", "a.txt", "ok");
    call(history, "3", "read_file", "a.txt", lines(10, 20));
    call(history, "4", "read_file", "a.txt", lines(1, 100));
    call(history, "5", "read_file", "A.TXT", lines(1, 5));
    call(history, "6", "write_file", "A.TXT", "[error] disk full");
    auto view = prepare_request_history(history);
    EXPECT_EQ(view[2].content,
        "[superseded] a.txt was rewritten later in this conversation; read it again for its current content.");
    EXPECT_EQ(view[6].content,
        "[superseded] Lines 10-20 of a.txt were read again later in this conversation; the later read is the current "
        "content.");
    EXPECT_EQ(view[8].content, lines(1, 100));
    EXPECT_EQ(view[10].content, lines(1, 5)) << "a failed write and another letter case change nothing";
    // Only the content is exchanged: the result still answers its call by id.
    EXPECT_EQ(view[6].tool_call_id, "3");
}

TEST(SupersededReads, a_call_is_known_by_its_path_member_only_when_the_whole_text_is_an_object)
{
    struct Case {
        char const* arguments;
        std::optional<std::string> key;
    };
    // The key is the path after decoding, trimming and normalising: in "a/./b/../c.txt" the "."
    // goes and "b/.." cancels out, which leaves "a/c.txt". The last of two path members wins, and
    // an escaped member name counts as path. Trailing text, an unterminated string, a lone
    // surrogate, a path that is no string or is blank, and an array at the top all give no key.
    Case const cases[] = {
        { R"({"path":"a/./b/../c.txt","content":"x"})", "a/c.txt" },
        { R"({"content":"first","path":"p"})", "p" },
        { R"({"path":"old","path":"new"})", "new" },
        { R"({"pa\u0074h":"escaped"})", "escaped" },
        { R"({"content":"tab\tand \u00e8","path":"q"})", "q" },
        { R"( {"path":"  spaced  "} )", "spaced" },
        { R"({"path":"p"} trailing)", std::nullopt },
        { R"({"path":"p","content":"unterminated})", std::nullopt },
        { R"({"path":"p","content":"\ud800"})", std::nullopt },
        { R"({"path":7})", std::nullopt },
        { R"({"path":"   "})", std::nullopt },
        { R"({"other":"p"})", std::nullopt },
        { R"(["path","p"])", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(tool_call_path_key(c.arguments), c.key) << c.arguments;
}

TEST(RequestHistory, earlier_reasoning_is_left_out_and_a_missing_result_is_marked_interrupted)
{
    auto old_reply = chat_message(MessageRole::Assistant, "a");
    old_reply.reasoning = "old thoughts";
    auto new_reply = chat_message(MessageRole::Assistant, "b");
    new_reply.reasoning = "current thoughts";
    // The last user message is the border: the reply at index 1 comes before it and loses its
    // reasoning, the one at index 3 comes after it and keeps its own.
    auto view = prepare_request_history(
        { chat_message(MessageRole::User, "1"), old_reply, chat_message(MessageRole::User, "2"), new_reply });
    EXPECT_FALSE(view[1].reasoning);
    EXPECT_EQ(view[3].reasoning, "current thoughts");

    auto interrupted = interrupted_tool_result({ "c9", "bash", "{}" });
    EXPECT_EQ(interrupted.role, MessageRole::Tool);
    EXPECT_EQ(interrupted.tool_call_id, "c9");
    EXPECT_EQ(interrupted.tool_name, "bash");
    EXPECT_EQ(interrupted.content,
        "[interrupted] No confirmed result was recorded. Check the current state before retrying any action.");
}

TEST(RequestHistory, a_loaded_history_loses_its_system_message_and_its_tool_results_are_redacted)
{
    auto result = chat_message(MessageRole::Tool, "export PASSWORD=hunter2secret");
    auto loaded = filter_loaded_history({ chat_message(MessageRole::System, "old prompt"),
        chat_message(MessageRole::User, "PASSWORD=mine1234"), result });
    // Three messages go in and the system message is dropped, so the user message moves to index 0
    // and the tool result to index 1.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].content, "PASSWORD=mine1234") << "only tool results are redacted";
    EXPECT_EQ(loaded[1].content.find("hunter2secret"), std::string::npos);
    EXPECT_NE(loaded[1].content.find("[REDACTED BY TAVO]"), std::string::npos);
}

TEST(CompactionTexts, sizes_prompt_and_rendering)
{
    // The expected target is 15 percent of 20000, the words are half the target and the reply
    // limit three times it. For 1000 the same sums would give 75 words and a limit of 450, but 200
    // and 1000 are expected, so small sizes don't follow the proportions.
    auto sizes = compaction_sizes(20000, std::nullopt);
    EXPECT_EQ(sizes.target, 3000);
    EXPECT_EQ(sizes.words, 1500u);
    EXPECT_EQ(sizes.reply_limit, 9000);
    EXPECT_EQ(compaction_sizes(1000, std::nullopt).words, 200u);
    EXPECT_EQ(compaction_sizes(1000, std::nullopt).reply_limit, 1000);
    // With a factor of 2.5 the 15 percent of 40000, which is 6000, is divided by it and gives
    // 2400. The words are then 0.6 of the target, not half.
    auto scaled = compaction_sizes(40000, 2.5);
    EXPECT_EQ(scaled.target, 2400);
    EXPECT_EQ(scaled.words, 1440u);
    EXPECT_TRUE(compaction_prompt(1440).ends_with("at most about 1440 words. Output only the summary."));

    auto assistant = chat_message(MessageRole::Assistant);
    assistant.tool_calls
        = std::vector<records::ToolCall> { { "1", "bash", "{\"command\":\"ls\"}" }, { "2", "grep", "{}" } };
    EXPECT_EQ(render_compaction_message(assistant), "ASSISTANT:\n\u2192 bash {\"command\":\"ls\"}\n\u2192 grep {}");
    // Of 5000 characters 2000 stand before the marker and 1000 are reported as cut. The check
    // looks at the start only, so the last 2000 are not compared.
    auto result = chat_message(MessageRole::Tool, std::string(5000, 'x'));
    auto rendered = render_compaction_message(result);
    EXPECT_TRUE(
        rendered.starts_with("RESULT of tool:\n" + std::string(2000, 'x') + "\n... [1000 characters truncated]"));
}

TEST(CompactionTexts, the_view_puts_one_summary_in_place_of_the_summarised_messages)
{
    // After the system message even numbers are the user's and odd ones the assistant's, so m6 is
    // the last user message.
    std::vector<ChatMessage> history { chat_message(MessageRole::System, "sys") };
    for (int i = 0; i < 8; ++i)
        history.push_back(chat_message(i % 2 ? MessageRole::Assistant : MessageRole::User, "m" + std::to_string(i)));
    // messageCount 4 and the last user message at position 6: the summary ends with the stored text.
    auto view = compacted_view(history, records::CompactionState { "S", 4 });
    // The system message, the summary, and m4 to m7. The count of 4 in the state leaves the system
    // message out, so it covers m0 to m3.
    ASSERT_EQ(view.size(), 1u + 1u + 4u);
    EXPECT_EQ(view[1].content, std::string(SUMMARY_HEAD) + "\n\nS");
    EXPECT_EQ(view[2].content, "m4");

    // Now the last user message is m2, inside the summarised part. It would be lost from the view,
    // so the summary message quotes it in full.
    history.resize(1 + 4);
    history.push_back(chat_message(MessageRole::Assistant, "m4"));
    auto inside = compacted_view(history, records::CompactionState { "S", 4 });
    EXPECT_EQ(inside[1].content, std::string(SUMMARY_HEAD) + "\n\nS\n\nThe user's current request, verbatim:\nm2");

    // Everything after the system message is covered by the summary, so just those two messages
    // are left.
    auto whole = compacted_view({ history.begin(), history.begin() + 5 }, records::CompactionState { "S", 4 });
    EXPECT_EQ(whole.size(), 2u);
    // Without a system message the summary itself comes first, and it has the user's role.
    auto no_system = compacted_view({ history.begin() + 1, history.end() }, records::CompactionState { "S", 2 });
    EXPECT_EQ(no_system.front().role, MessageRole::User);
    EXPECT_TRUE(no_system.front().content.starts_with("[Conversation summary]"));
}
