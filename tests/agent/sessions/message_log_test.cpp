/*
 * Pins down the order, size and sharing of the message log, then the file text made from a session
 * that holds such a log. The log tests number their messages, so position and content can be
 * checked against each other, and they compare pointers to prove sharing. The file text tests keep
 * the same session in two forms, a plain record and a SessionToSave, and require equal text from
 * both. The last test carries one text cache through a chain of saves, so its steps depend on
 * their order: each save starts from the cache the one before it left behind.
 */
#include "agent/sessions/message_log.h"
#include "agent/sessions/session_files.h"
#include "session_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent;
using namespace session_test;
using records::MessageRole;

namespace {

// The number in each text is the position at which the message was appended, so a reader of the
// log can work out what any index must hold. A count of 0 gives an empty log.
MessageLog log_of(size_t count, std::string const& prefix = "m")
{
    MessageLog log;
    for (size_t i = 0; i < count; ++i)
        log.append(make_message(MessageRole::User, prefix + std::to_string(i)));
    return log;
}

} // namespace

TEST(MessageLog, reads_back_in_order_on_both_sides_of_every_block_edge)
{
    // The counts lie around the edges of a block: nothing, one message, one short of a block,
    // exactly full, one into the second block, and seven into the fourth.
    for (size_t count : { size_t(0), size_t(1), MessageLog::BLOCK_MESSAGES - 1, MessageLog::BLOCK_MESSAGES,
             MessageLog::BLOCK_MESSAGES + 1, 3 * MessageLog::BLOCK_MESSAGES + 7 }) {
        auto log = log_of(count);
        ASSERT_EQ(log.size(), count);
        EXPECT_EQ(log.empty(), count == 0);
        // Counted outside the loop so that the check after it can tell an iteration that stopped
        // early, which would pass each content check on its way.
        size_t index = 0;
        for (auto const& message : log)
            EXPECT_EQ(message.content, "m" + std::to_string(index++)) << count;
        EXPECT_EQ(index, count);
        // An empty log has no last message to ask for. For the other counts, count / 2 is a valid
        // index; with 1 it is 0.
        if (count) {
            EXPECT_EQ(log.back().content, "m" + std::to_string(count - 1));
            EXPECT_EQ(log[count / 2].content, "m" + std::to_string(count / 2));
        }
        // The second message is "m1", so the search must run to the end for counts 0 and 1. Using
        // a ranges algorithm also makes the compiler check that the log's iterators meet the
        // standard concepts.
        auto found = std::ranges::find_if(log, [](auto const& m) { return m.content == "m1"; });
        EXPECT_EQ(found == log.end(), count < 2) << count;
    }
}

TEST(MessageLog, copies_share_every_message_and_grow_apart)
{
    auto log = log_of(MessageLog::BLOCK_MESSAGES + 3);
    // Taken before the append, and branch is then copied from it and not from log. Both appends
    // therefore land on the same index, BLOCK_MESSAGES + 3, in two logs with a common past, where
    // a shared writable block would mix them up.
    auto before = log;
    log.append(make_message(MessageRole::Assistant, "later"));
    auto branch = before;
    branch.append(make_message(MessageRole::Assistant, "other"));

    EXPECT_EQ(before.size(), MessageLog::BLOCK_MESSAGES + 3) << "an earlier copy never sees a later append";
    EXPECT_EQ(log.back().content, "later");
    EXPECT_EQ(branch.back().content, "other");
    for (size_t i = 0; i < before.size(); ++i) {
        // Compares addresses, not contents: copying the log must not copy messages, neither those
        // of the full block nor the three in the unfinished one.
        EXPECT_EQ(log.shared(i).get(), before.shared(i).get()) << i;
        EXPECT_EQ(branch.shared(i).get(), before.shared(i).get()) << i;
    }

    // Filling a block in one copy leaves the other copy's unfinished block as it was.
    auto short_log = log_of(MessageLog::BLOCK_MESSAGES - 1);
    auto kept = short_log;
    // This takes the last place of the first block, index BLOCK_MESSAGES - 1; the append after it
    // has to open a second block.
    short_log.append(make_message(MessageRole::User, "fills the block"));
    short_log.append(make_message(MessageRole::User, "starts the next"));
    ASSERT_EQ(kept.size(), MessageLog::BLOCK_MESSAGES - 1);
    // Numbering starts at 0, so the last of BLOCK_MESSAGES - 1 messages carries the number
    // BLOCK_MESSAGES - 2.
    EXPECT_EQ(kept.back().content, "m" + std::to_string(MessageLog::BLOCK_MESSAGES - 2));
    EXPECT_EQ(short_log[MessageLog::BLOCK_MESSAGES - 1].content, "fills the block");
    EXPECT_EQ(short_log.to_vector().size(), MessageLog::BLOCK_MESSAGES + 1);
}

// The save writes from the shared messages; the file must be the one the record itself
// gives, or a session saved this way would read back differently.
TEST(SessionFileText, written_from_shared_messages_it_is_the_records_own_text)
{
    auto tool_reply = make_message(MessageRole::Assistant, "");
    // The arguments are JSON held as text and already contain escaped quotes, so writing them to
    // the file escapes them a second time.
    tool_reply.tool_calls = std::vector<records::ToolCall> { { "c1", "write_file", R"({"path":"a \"b\""})" } };
    tool_reply.usage = records::Usage { 12 };
    tool_reply.finish_reason = "tool_calls";
    auto result = make_message(MessageRole::Tool, "ok\n\ttab \u00e8 \xF0\x9F\x98\x80 \x01", "write_file");
    result.tool_call_id = "c1";
    // The explicit length covers "cut " and one lead byte of a two-byte UTF-8 sequence with
    // nothing after it. Both writers have to treat such invalid text alike.
    auto broken = make_message(MessageRole::Assistant, std::string("cut \xC3", 5));
    broken.error = "aborted";

    struct Case {
        char const* name;
        std::vector<records::ChatMessage> messages;
        std::optional<records::CompactionState> compaction;
    };
    std::vector<records::ChatMessage> many;
    for (size_t i = 0; i < MessageLog::BLOCK_MESSAGES + 5; ++i)
        many.push_back(make_message(i % 2 ? MessageRole::Assistant : MessageRole::User, std::to_string(i)));
    Case const cases[] = {
        { "no messages", {}, std::nullopt },
        { "every member kind",
            { make_message(MessageRole::System, "sys"), make_message(MessageRole::User, "hi"), tool_reply, result,
                broken },
            std::nullopt },
        { "with a summary", { make_message(MessageRole::User, "hi") }, records::CompactionState { "sum", 1 } },
        { "more than a block", many, records::CompactionState { "s", 3 } },
    };
    for (auto const& c : cases) {
        auto record = make_session("s-1", "/work/a");
        record.meta.title = "A title";
        record.messages = c.messages;
        record.compaction = c.compaction;
        // The last member is the text cache. It is null here, so this test covers the text made
        // without one.
        SessionToSave shared { record.meta, {}, c.compaction, nullptr };
        for (auto const& message : c.messages)
            shared.messages.append(message);
        EXPECT_EQ(session_file_text(shared), records::session_file_text(record)) << c.name;
    }
}

// A session saved again and again with its text cache must still give the record's own
// text each time: after appends, after a history rewritten from its first message (a
// new system text), after one cut short, with a message too large to keep, and after the
// summary and the title change.
TEST(SessionFileText, saved_again_with_a_text_cache_it_stays_the_records_own_text)
{
    auto record = make_session("s-1", "/work/a");
    SessionToSave shared { record.meta, {}, std::nullopt, std::make_shared<SessionTextCache>() };
    // Copies meta and compaction over from the record first, since the steps change those on the
    // record alone; the messages are kept in step by add and rebuild.
    auto check = [&](char const* step) {
        shared.meta = record.meta;
        shared.compaction = record.compaction;
        EXPECT_EQ(session_file_text(shared), records::session_file_text(record)) << step;
    };
    auto add = [&](records::ChatMessage message) {
        // The record takes a copy before the message is moved into the log; the other way round it
        // would store a moved-from message.
        record.messages.push_back(message);
        shared.messages.append(std::move(message));
    };
    // Built anew from the record, as the agent does after a rewrite: every message is
    // a new object, and the changed one differs in content.
    auto rebuild = [&] {
        shared.messages = {};
        for (auto const& message : record.messages)
            shared.messages.append(message);
    };

    check("no messages");
    add(make_message(MessageRole::System, "sys"));
    add(make_message(MessageRole::User, "hi \"there\""));
    check("first save");
    for (size_t i = 0; i < MessageLog::BLOCK_MESSAGES + 3; ++i)
        add(make_message(i % 2 ? MessageRole::Tool : MessageRole::Assistant, "r" + std::to_string(i)));
    check("appended across a block edge");
    // The number of messages stays the same here, so a cache that went by the count alone would
    // hand back the old system text.
    record.messages.front().content = "a new system text";
    rebuild();
    check("rewritten from the first message");
    // The log holds BLOCK_MESSAGES + 5 messages by now, so this drops the tail and the cache has
    // seen more messages than the next save writes.
    record.messages.resize(5);
    rebuild();
    check("cut short");
    // Ten bytes over the limit in the content alone. The short message added after it shows that
    // what follows a large one still comes out in its place.
    add(make_message(MessageRole::Assistant, std::string(SessionTextCache::KEPT_TEXT_BYTES + 10, 'x')));
    add(make_message(MessageRole::User, "after the large one"));
    check("with a message too large to keep");
    check("the same messages again");
    // Both changes lie outside the message list, so the messages' own text is the same as in the
    // save before.
    record.compaction = records::CompactionState { "sum", 3 };
    record.meta.title = "A title";
    check("with a summary and a title");
    add(make_message(MessageRole::User, "one more"));
    record.compaction.reset();
    check("the summary gone again");
}
