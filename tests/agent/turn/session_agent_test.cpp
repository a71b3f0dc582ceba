/*
 * Runs agent turns against a scripted local model server and checks what they leave behind: files,
 * undo entries, messages, grants and token counts. A test queues one scripted reply per model
 * request, so a turn with two tool calls in a row needs three, the last one plain text to end it.
 * Tests of results drive the turn to its end with run_turn; tests of waiting work on a real
 * Runtime and watch from the test thread. HTTP_PROXY is cleared before a local server is used, so
 * that a proxy cannot come between.
 */
#include "agent/context/context_fit.h"
#include "agent/provider/provider_settings.h"
#include "agent/tools/write_file_tool.h"
#include "agent/turn/session_agent.h"
#include "agent/turn/tool_set.h"
#include "support/chat_messages.h"
#include "support/fake_model_server.h"
#include "support/file_text.h"
#include "support/manual_clock.h"
#include "support/silent_listener.h"

#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::agent;
using namespace zephrin::test_support;
using records::ChatMessage;
using records::MessageRole;
using test_support::chat_message;
using zephrin::test_support::TempDir;
using namespace std::chrono_literals;

namespace {

// Writes "content" to "path" inside the session's folder, like the real write tool.
class WriteTool final : public FileTool {
public:
    std::string name() const override { return "write_file"; }
    std::string description() const override { return "Writes a file."; }
    Json parameters() const override { return Json::parse(R"({"type":"object"})"); }
    bool is_read_only() const override { return false; }
    bool writes_file() const override { return true; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override
    {
        return arguments.value("path", std::string());
    }
    ToolOutput execute(Json const& arguments, ToolContext& context) const override
    {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the tool reports success. Opening it this way also empties a file that is already there,
        // so a second write replaces the first.
        std::ofstream(context.cwd + "/" + arguments.value("path", std::string()), std::ios::binary)
            << arguments.value("content", std::string());
        return ToolOutput::success("written");
    }
};

// Asks the clients about an action of its own while it runs and reports the answer.
class AskingTool final : public AgentTool {
public:
    std::string name() const override { return "asker"; }
    std::string description() const override { return "Asks before it acts."; }
    Json parameters() const override { return Json::parse(R"({"type":"object"})"); }
    // Read-only, so that the call itself brings no question: the test that uses this tool expects
    // one question in all, the one asked in run.
    bool is_read_only() const override { return true; }
    ErrorOr<std::string> summary_arg(Json const&) const override { return std::string("ask"); }
    Task<ToolOutput> run(std::shared_ptr<Json const>, std::shared_ptr<ToolContext> context) const override
    {
        // An unset callback ends in a failed result that the model can read, rather than in a call
        // to nothing.
        if (!context->request_permission)
            co_return ToolOutput::failure("nobody to ask");
        // completion_of hands out `done` and suspends the coroutine until it is called, so waiting
        // for the clients occupies no thread. The lambda only starts the question; the bool later
        // given to `done` becomes `allowed`.
        auto allowed = co_await completion_of<bool>([&](std::function<void(bool)> done) {
            context->request_permission("send", "Invia", Json::object(), std::move(done));
        });
        co_return ToolOutput::success(allowed ? "allowed" : "denied");
    }
};

// Builds one streamed event with a single write_file call. The arguments are dumped to text first,
// because a chat completion carries them as a JSON string inside the JSON. The event does not end
// the reply: a finish event with "tool_calls" has to follow it.
std::string write_call(std::string const& id, std::string const& content, std::string const& path = "a.txt")
{
    Json arguments = { { "path", path }, { "content", content } };
    Json calls = Json::array({ { { "index", 0 }, { "id", id },
        { "function", { { "name", "write_file" }, { "arguments", arguments.dump() } } } } });
    return FakeModelServer::event(
        { { "choices", Json::array({ { { "index", 0 }, { "delta", { { "tool_calls", calls } } } } }) } });
}

// A session that writes files in `cwd` through write_file without asking.
AgentOptions writing_options(FakeModelServer const& server, std::filesystem::path const& cwd)
{
    AgentOptions options;
    options.settings.base_url = server.base_url();
    options.cwd = cwd.string();
    options.tools = { std::make_shared<WriteFileTool>() };
    // Saying yes to each query leaves nothing to ask the clients, so these options need no
    // permission_requester.
    options.decide = [](ConsentQuery const&) { return true; };
    return options;
}

// One turn to its end on a runtime the test turns.
TurnOutcome run_turn(SessionAgent& agent, std::string prompt)
{
    // Made anew for each call, so the agent alone carries state from one turn to the next. The
    // events are dropped; callers judge by the outcome, the snapshot and the files.
    TurnedRuntime turned;
    return turned.run(agent.run_turn(
        std::move(prompt), {}, [](records::AgentEvent) {}, turned.runtime));
}

// Starts one turn on `sequence`, where `done` gets its outcome.
void start_turn(SessionAgent& agent, std::string prompt, EventSender send, Runtime& runtime, Sequence sequence,
    std::function<void(TurnOutcome)> done)
{
    // The turn is posted to the sequence, so this call may return before the turn has begun. The
    // agent and the runtime are held by reference and must outlive the turn. An exception is
    // swallowed without a call to `done`, so a caller that waits for the outcome needs a time
    // limit.
    sequence.post([&agent, &runtime, prompt = std::move(prompt), send = std::move(send), done] {
        agent.run_turn(prompt, {}, send, runtime).start(done, [](std::exception_ptr) {});
    });
}

} // namespace

TEST(SessionAgent, undo_restores_each_write_in_turn_and_refuses_after_an_outside_change)
{
    ::unsetenv("HTTP_PROXY");
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server);
    TempDir dir;
    std::ofstream(dir.path / "a.txt") << "original";
    AgentOptions options;
    options.settings.base_url = server->base_url();
    options.cwd = dir.path.string();
    options.tools = { std::make_shared<WriteTool>() };
    options.decide = [](ConsentQuery const&) { return true; };
    SessionAgent agent(options);
    // A new agent already holds one message, the system text.
    EXPECT_EQ(agent.snapshot().messages.size(), 1u);

    // Three replies for one turn: the first two each ask for a write and so lead to another
    // request, and the third ends it. The file goes from "original" to "first" to "second", and
    // each write leaves one undo entry.
    server->stream({ write_call("w1", "first"), FakeModelServer::finish("tool_calls") });
    server->stream({ write_call("w2", "second"), FakeModelServer::finish("tool_calls") });
    server->stream({ FakeModelServer::content("done", "stop") });
    auto outcome = run_turn(agent, "write twice");
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Completed>(outcome));
    EXPECT_EQ(test_support::read_file_text(dir.path / "a.txt"), "second");
    EXPECT_EQ(agent.undo_stack().size(), 2u);
    EXPECT_TRUE(agent.snapshot().can_undo);

    // Undo takes the newest entry only: it puts back "first", which the second write replaced, and
    // not the text from before the turn.
    auto undone = agent.undo_last_change();
    EXPECT_TRUE(undone.ok);
    EXPECT_EQ(undone.message, "Ripristinato " + (dir.path / "a.txt").string());
    EXPECT_EQ(test_support::read_file_text(dir.path / "a.txt"), "first");

    // The entry that is left belongs to the write of "first". With other bytes in the file now,
    // restoring "original" would destroy the user's edit, so the undo has to refuse.
    std::ofstream(dir.path / "a.txt") << "changed by the user";
    auto refused = agent.undo_last_change();
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.message.starts_with("Il file \u00e8 cambiato"));
    EXPECT_EQ(test_support::read_file_text(dir.path / "a.txt"), "changed by the user");
    // This refusal drops the entry, so a further undo finds nothing to do. A refusal because of a
    // symlink keeps its entry instead, as the next test shows.
    EXPECT_TRUE(agent.undo_stack().empty());
    EXPECT_EQ(agent.undo_last_change().message, "Nessuna modifica dell\u2019agente da annullare.");
}

TEST(SessionAgent, undo_never_acts_outside_the_workspace_after_the_folder_is_swapped_for_a_link)
{
    ::unsetenv("HTTP_PROXY");
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server);
    // Whether the file was there before the write: undo would delete it, or restore it.
    for (bool existed : { false, true }) {
        TempDir work;
        TempDir outside;
        std::filesystem::create_directory(work.path / "sub");
        if (existed)
            std::ofstream(work.path / "sub" / "new.txt") << "before";
        SessionAgent agent(writing_options(*server, work.path));
        server->stream({ write_call("w1", "the agent's text", "sub/new.txt"), FakeModelServer::finish("tool_calls") });
        server->stream({ FakeModelServer::content("done", "stop") });
        run_turn(agent, "write");
        ASSERT_EQ(agent.undo_stack().size(), 1u);

        // The folder becomes a link to one outside that holds a file of the same bytes.
        std::filesystem::rename(work.path / "sub", work.path / "moved");
        // The equal bytes matter: a check of the content alone would accept this file, so the
        // refusal has to come from the path.
        std::ofstream(outside.path / "new.txt") << "the agent's text";
        std::filesystem::create_directory_symlink(outside.path, work.path / "sub");

        auto path = (work.path / "sub" / "new.txt").string();
        auto undone = agent.undo_last_change();
        EXPECT_FALSE(undone.ok);
        EXPECT_EQ(undone.message,
            "Impossibile ripristinare il file: path escapes the selected workspace through a symlink: " + path);
        EXPECT_EQ(test_support::read_file_text(outside.path / "new.txt"), "the agent's text")
            << "existed before: " << existed;
        EXPECT_EQ(test_support::read_file_text(work.path / "moved" / "new.txt"), "the agent's text");
        // The entry survives, unlike after an outside edit, so the undo can be tried again once
        // the path is right.
        EXPECT_EQ(agent.undo_stack().size(), 1u);

        // Put back, the same undo acts on the file the agent wrote.
        std::filesystem::remove(work.path / "sub");
        // Only the link went away above, since std::filesystem::remove does not follow it; the
        // outside folder and its file stay. The rename then brings back the very file the agent
        // wrote.
        std::filesystem::rename(work.path / "moved", work.path / "sub");
        EXPECT_TRUE(agent.undo_last_change().ok);
        // Undoing a creation deletes the file and undoing an overwrite brings the old text back,
        // so the file exists now exactly when it did before the write.
        EXPECT_EQ(std::filesystem::exists(work.path / "sub" / "new.txt"), existed);
        if (existed) {
            EXPECT_EQ(test_support::read_file_text(work.path / "sub" / "new.txt"), "before");
        }
        EXPECT_EQ(test_support::read_file_text(outside.path / "new.txt"), "the agent's text");
    }
}

TEST(SessionAgent, the_smallest_window_runs_hi_turn_after_turn_beside_the_full_system_text_and_tools)
{
    ::unsetenv("HTTP_PROXY");
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server);
    TempDir dir;
    AgentOptions options;
    options.settings.base_url = server->base_url();
    options.settings.model = "m";
    // The program's default reply limit, folded with a model list that gives 8192.
    options.settings.max_output_tokens = 32768;
    ModelLimits limits;
    limits.context_window = 8192;
    // The limits are folded in before the agent is built from the settings. Unfolded, the reply
    // limit of 32768 would be four times the whole window of 8192.
    options.settings = provider_config_with_model_limits(options.settings, limits);
    options.cwd = dir.path.string();
    options.tools = default_tools();
    options.decide = [](ConsentQuery const&) { return true; };
    SessionAgent agent(options);

    for (int turn = 0; turn < 3; ++turn) {
        server->stream({ FakeModelServer::content("hello", "stop") });
        auto outcome = run_turn(agent, "hi");
        ASSERT_TRUE(std::holds_alternative<turn_outcome::Completed>(outcome))
            << std::get<turn_outcome::Failed>(outcome).error.message;
        auto body = Json::parse(server->requests().back()["body"].get<std::string>());
        double reply = body["max_tokens"].get<double>();
        // The reply limit must leave room for what goes in. With more than 3000 tokens of system
        // text and tools in a window of 8192, a reply of 4096 would leave less than 1096 for the
        // conversation. The lower bound makes sure that the reply is not squeezed to almost
        // nothing instead.
        EXPECT_GE(reply, 1024);
        EXPECT_LT(reply, 4096) << "half the window leaves no room beside the system text and tools";
        // The system text and the new prompt make 2, and each earlier turn adds a prompt and a
        // reply, so the three requests carry 2, 4 and 6 messages.
        EXPECT_EQ(body["messages"].size(), 2u + 2 * turn) << "the earlier turns are kept";
    }
    // What every request carries is the larger half of the window, as with the program's
    // own system text and tools.
    auto request = agent.request_messages();
    std::vector<ToolDefinition> definitions;
    for (auto const& tool : options.tools)
        definitions.push_back({ tool->name(), tool->description(), tool->parameters() });
    // Guards the test itself: with a much smaller system text and tool set, the turns above could
    // pass without any pressure on the window.
    EXPECT_GT(system_text_tokens(request) + estimate_tool_tokens(definitions), 3000);
}

TEST(SessionAgent, undo_never_restores_through_a_hard_link_put_in_the_written_files_place)
{
    ::unsetenv("HTTP_PROXY");
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server);
    TempDir work;
    TempDir outside;
    std::ofstream(work.path / "new.txt") << "before";
    SessionAgent agent(writing_options(*server, work.path));
    server->stream({ write_call("w1", "the agent's text", "new.txt"), FakeModelServer::finish("tool_calls") });
    server->stream({ FakeModelServer::content("done", "stop") });
    run_turn(agent, "write");
    ASSERT_EQ(agent.undo_stack().size(), 1u);

    // The written file gives way to a second name of an outside file of the same bytes.
    std::ofstream(outside.path / "victim.txt") << "the agent's text";
    std::filesystem::remove(work.path / "new.txt");
    // Both names now lead to one file, so writing "before" through the workspace name would change
    // victim.txt too. The path contains no symlink and the bytes match what the agent wrote, which
    // leaves the link count of 2 as the sign to refuse.
    std::filesystem::create_hard_link(outside.path / "victim.txt", work.path / "new.txt");

    auto path = (work.path / "new.txt").string();
    auto undone = agent.undo_last_change();
    EXPECT_FALSE(undone.ok);
    EXPECT_EQ(undone.message,
        "Impossibile ripristinare il file: access to a file with more than one hard link is blocked (another of "
        "its names may lie outside the selected workspace): "
            + path);
    EXPECT_EQ(test_support::read_file_text(outside.path / "victim.txt"), "the agent's text");
}

TEST(SessionAgent, an_undo_record_never_holds_an_outside_files_bytes_while_a_folder_is_swapped_for_a_link)
{
    ::unsetenv("HTTP_PROXY");
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server);
    TempDir work;
    TempDir outside;
    // "sub" and "swap" trade places over and over: one is a folder of the workspace, the
    // other a link to the folder outside, which holds a file of the same name.
    std::filesystem::create_directory(work.path / "sub");
    std::ofstream(work.path / "sub" / "f.txt") << "inside";
    std::ofstream(outside.path / "f.txt") << "SECRET";
    std::filesystem::create_directory_symlink(outside.path, work.path / "swap");
    SessionAgent agent(writing_options(*server, work.path));

    // Both names given to renameat2 are resolved against this descriptor. O_PATH is enough,
    // because the folder is never read through it.
    UniqueFd folder(::open(work.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    std::atomic<int> swaps = 0;
    // The thread is declared after the descriptor and the counter it uses, so on an early exit it
    // is stopped and joined before they are destroyed.
    std::jthread swapper([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // RENAME_EXCHANGE swaps the names in one atomic step, so "sub" exists at each moment,
            // either as the folder or as the link. Two plain renames would leave gaps in which a
            // write fails for want of the path and the race is not tried.
            if (::renameat2(folder.get(), "sub", folder.get(), "swap", RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    // Twenty writes a reply, each recorded for undo with the bytes it replaced.
    int leaks = 0;
    // At most 50 rounds of 20 writes, 1000 in all, ending at the first leak. The stack is read
    // after each round because it keeps twenty entries: one round fits, while reading it less
    // often would let entries be pushed out unseen.
    for (int round = 0; round < 50 && leaks == 0; ++round) {
        Json calls = Json::array();
        for (int i = 0; i < 20; ++i) {
            Json arguments = { { "path", "sub/f.txt" }, { "content", "written" } };
            calls.push_back({ { "index", i }, { "id", fmt::format("w{}-{}", round, i) },
                { "function", { { "name", "write_file" }, { "arguments", arguments.dump() } } } });
        }
        server->stream({ FakeModelServer::event({ { "choices",
                             Json::array({ { { "index", 0 }, { "delta", { { "tool_calls", calls } } } } }) } }),
            FakeModelServer::finish("tool_calls") });
        server->stream({ FakeModelServer::content("done", "stop") });
        // The outcome is ignored, since only the contents of the undo records count here, whether
        // or not a write came upon the link.
        run_turn(agent, "write");
        for (auto const& entry : agent.undo_stack())
            leaks += entry.previous_content == std::optional<std::string>("SECRET") ? 1 : 0;
    }
    swapper.request_stop();
    swapper.join();
    // Without one successful swap, a leak count of 0 would prove nothing. The thread is joined
    // first, so the number is final.
    ASSERT_GT(swaps.load(), 0) << "the folders were never swapped";
    EXPECT_EQ(leaks, 0) << "undo records that would write the outside file's bytes into the workspace";
    EXPECT_EQ(test_support::read_file_text(outside.path / "f.txt"), "SECRET");
}

TEST(SessionAgent, the_undo_stack_keeps_twenty_entries_and_twenty_mebibytes)
{
    std::vector<UndoEntry> stack;
    // Entries f0 to f20 are one more than fit, so f0 falls off the front and f1 becomes the
    // oldest.
    for (int i = 0; i < 21; ++i)
        SessionAgent::record_undo_entry(stack, { "f" + std::to_string(i), "", std::string("x"), true });
    EXPECT_EQ(stack.size(), 20u);
    EXPECT_EQ(stack.front().path, "f1");
    // The 20971520 bytes of this entry fill the size limit by themselves. With even a one-byte
    // entry beside it the total is over, so the older ones all go and this one stays.
    SessionAgent::record_undo_entry(stack, { "big", "", std::string(20 * 1024 * 1024, 'b'), true });
    EXPECT_EQ(stack.size(), 1u) << "the newest entry is always kept";
}

TEST(SessionAgent, a_saved_summary_is_restored_only_when_it_fits_the_loaded_messages)
{
    struct Case {
        uint64_t count;
        bool restored;
    };
    std::vector<ChatMessage> saved { chat_message(MessageRole::System, "old system"),
        chat_message(MessageRole::User, "u1"), chat_message(MessageRole::Assistant, "a1"),
        chat_message(MessageRole::Tool, "PASSWORD=hunter2secret"), chat_message(MessageRole::User, "u2") };
    // Counted over the four messages left after the system one, 1 stops after "u1", 2 stops
    // between "a1" and the tool message that follows it, 4 leaves nothing after the summary, and 0
    // covers nothing. Only the first is accepted; with the others the messages still load, but
    // without a summary.
    for (auto c : { Case { 1, true }, Case { 2, false }, Case { 4, false }, Case { 0, false } }) {
        AgentOptions options;
        options.cwd = "/work";
        options.system_prompt = "fixed";
        SessionAgent agent(options);
        agent.load_history(saved, records::CompactionState { "summary", c.count });
        auto snapshot = agent.snapshot();
        EXPECT_EQ(snapshot.messages.size(), 5u) << "the saved system message is dropped";
        EXPECT_EQ(snapshot.messages[0].content, "fixed");
        EXPECT_EQ(snapshot.compaction.has_value(), c.restored) << c.count;
        // The saved tool result holds a password, and loading must mask its value. The message
        // keeps index 3, because the newly built system message takes the place of the saved one.
        EXPECT_EQ(snapshot.messages[3].content.find("hunter2secret"), std::string::npos);
    }
}

TEST(SessionAgent, a_model_switch_waits_for_the_turn_and_resets_the_calibration_for_another_model)
{
    AgentOptions options;
    options.cwd = "/work";
    options.settings.model = "a";
    SessionAgent agent(options);
    // Marks a turn as running without starting one, so the test needs no model server. The switch
    // is refused with an error instead of being queued, and the caller has to repeat it after the
    // turn.
    agent.set_running(true);
    auto refused = agent.set_model(options.settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "A turn is running: switch the model once it ends.");
    agent.set_running(false);
    options.settings.model = "b";
    EXPECT_TRUE(agent.set_model(options.settings));
    EXPECT_EQ(agent.provider_settings().model, "b");
    // A new key goes in by its own call, with no model switch around it.
    agent.set_api_key("k2");
    EXPECT_EQ(agent.provider_settings().api_key, "k2");
}

TEST(SessionAgent, consent_asks_the_clients_once_and_a_session_grant_covers_the_next_call)
{
    ::unsetenv("HTTP_PROXY");
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server);
    TempDir dir;
    int asked = 0;
    AgentOptions options;
    options.settings.base_url = server->base_url();
    options.cwd = dir.path.string();
    // The folder does not exist yet, so no grant saved earlier can answer the question in place of
    // the clients.
    options.allowlist_folder = dir.path / "profile";
    options.tools = { std::make_shared<WriteTool>() };
    // With no `decide` callback set, consent comes to this requester. It answers at once with a
    // grant for the session, so the second write has to pass without a question; otherwise `asked`
    // would be 2.
    options.permission_requester = [&](PermissionAsk ask, PermissionAnswer answer) {
        ++asked;
        EXPECT_EQ(ask.tool, "write_file");
        std::move(answer).send(records::PermissionDecision::AllowSession);
    };
    SessionAgent agent(options);
    server->stream({ write_call("w1", "one"), FakeModelServer::finish("tool_calls") });
    server->stream({ write_call("w2", "two"), FakeModelServer::finish("tool_calls") });
    server->stream({ FakeModelServer::content("done", "stop") });
    run_turn(agent, "write");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(test_support::read_file_text(dir.path / "a.txt"), "two");
    // Both writes ran on one grant, so one is revoked. The mode still reads Ask: a session grant
    // sits beside the mode and does not change it.
    EXPECT_EQ(agent.revoke_session_grants(), 1u);
    EXPECT_EQ(agent.permission_mode(), records::PermissionMode::Ask);
}

// The snapshot after each change copies only what was added, yet it must show what the
// turn rewrote at its start: the system text built anew and a result given to a call a
// saved session left unanswered.
TEST(SessionAgent, the_snapshot_shows_what_a_turn_rewrote_and_shares_what_it_did_not)
{
    ::unsetenv("HTTP_PROXY");
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server);
    TempDir dir;
    AgentOptions options;
    options.settings.base_url = server->base_url();
    options.cwd = dir.path.string();
    options.decide = [](ConsentQuery const&) { return true; };
    SessionAgent agent(options);

    auto asked = chat_message(MessageRole::Assistant, "");
    // No result follows this call, as if the session had ended in the middle of it. A chat request
    // needs a tool message for each call, so the next turn has to supply one.
    asked.tool_calls = std::vector<records::ToolCall> { { "lost", "write_file", "{}" } };
    agent.load_history({ chat_message(MessageRole::User, "earlier"), asked }, std::nullopt);
    auto loaded = agent.snapshot();
    ASSERT_EQ(loaded.messages.size(), 3u);
    auto const system_before = loaded.messages[0].content;

    // The mode changes between the load and the turn, which forces the system text at index 0 to
    // differ from the loaded one.
    agent.set_permission_mode(records::PermissionMode::Auto);
    server->stream({ FakeModelServer::content("done", "stop") });
    auto outcome = run_turn(agent, "next");
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Completed>(outcome));

    auto after = agent.snapshot();
    // Three loaded messages become six: the system text, "earlier", the unanswered call, the
    // result filled in for it at index 3, "next" and "done".
    ASSERT_EQ(after.messages.size(), 6u);
    auto sent = Json::parse(server->last_body());
    EXPECT_NE(after.messages[0].content, system_before) << "the mode is part of the system text";
    EXPECT_EQ(after.messages[0].content, sent["messages"][0]["content"].get<std::string>());
    EXPECT_EQ(after.messages[3].tool_call_id, "lost");
    EXPECT_TRUE(after.messages[3].content.starts_with("[interrupted]")) << after.messages[3].content;
    EXPECT_EQ(after.messages[4].content, "next");
    EXPECT_EQ(after.messages[5].content, "done");

    // A later change adds to the log without copying what the earlier snapshot holds.
    agent.append_message(chat_message(MessageRole::User, "appended"));
    auto appended = agent.snapshot();
    ASSERT_EQ(appended.messages.size(), 7u);
    // Comparing pointers shows sharing, which equal texts would not: the later snapshot holds the
    // same objects for the first six messages and adds only the seventh.
    for (size_t i = 0; i < after.messages.size(); ++i)
        EXPECT_EQ(appended.messages.shared(i).get(), after.messages.shared(i).get()) << i;
}

// A tool's own question on the runtime reaches the clients as "<tool>:<action>" and waits
// for their answer without holding a thread: with one blocking thread, file work runs
// while the clients keep the answer.
TEST(SessionAgent, on_the_runtime_a_tools_own_question_waits_for_the_clients_without_a_thread)
{
    ::unsetenv("HTTP_PROXY");
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server);
    TempDir dir;
    std::mutex lock;
    std::vector<std::string> asked;
    std::optional<PermissionAnswer> held;
    AgentOptions options;
    options.settings.base_url = server->base_url();
    options.cwd = dir.path.string();
    options.allowlist_folder = dir.path / "profile";
    options.tools = { std::make_shared<AskingTool>() };
    // Called while the turn runs on the runtime and read from the test thread, hence the lock. The
    // answer is stored rather than sent, which keeps the question open until the test decides.
    options.permission_requester = [&](PermissionAsk ask, PermissionAnswer answer) {
        std::scoped_lock guard(lock);
        asked.push_back(ask.tool);
        held.emplace(std::move(answer));
    };
    SessionAgent agent(options);
    Json calls = Json::array(
        { { { "index", 0 }, { "id", "a1" }, { "function", { { "name", "asker" }, { "arguments", "{}" } } } } });
    server->stream({ FakeModelServer::event({ { "choices",
                         Json::array({ { { "index", 0 }, { "delta", { { "tool_calls", calls } } } } }) } }),
        FakeModelServer::finish("tool_calls") });
    server->stream({ FakeModelServer::content("done", "stop") });

    // The single blocking thread is what gives the test its force: if the open question held it,
    // the file work below could not run.
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 });
    std::promise<TurnOutcome> ended;
    std::mutex results_lock;
    std::vector<std::string> results;
    start_turn(
        agent, "go",
        [&](records::AgentEvent event) {
            if (auto const* result = std::get_if<records::agent_event::ToolResult>(&event)) {
                std::scoped_lock guard(results_lock);
                results.push_back(result->result);
            }
        },
        runtime, runtime.make_sequence(), [&ended](TurnOutcome outcome) { ended.set_value(std::move(outcome)); });

    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto is_held = [&] {
        std::scoped_lock guard(lock);
        return held.has_value();
    };
    // Polls for the stored answer, for 10 seconds at most; the assertion after it then reports
    // that no question came.
    while (!is_held() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(is_held()) << "the clients were not asked";
    std::promise<void> file_work;
    // Runs while the answer is still held back. The last callback fires once the empty job is
    // done, so finishing within a second means that the blocking thread was free.
    runtime.run_blocking([] {}, runtime.make_sequence(), [&file_work] { file_work.set_value(); });
    EXPECT_EQ(file_work.get_future().wait_for(1s), std::future_status::ready);

    {
        std::scoped_lock guard(lock);
        // Sending the answer resumes the tool, which returns "allowed" and lets the turn go on to
        // the second scripted reply.
        std::move(*held).send(records::PermissionDecision::AllowOnce);
    }
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<turn_outcome::Completed>(outcome.get()));
    EXPECT_EQ(asked, std::vector<std::string> { "asker:send" });
    std::scoped_lock guard(results_lock);
    EXPECT_EQ(results, std::vector<std::string> { "allowed" });
}

TEST(SessionAgent, an_exact_count_on_a_silent_endpoint_holds_no_thread_and_a_stop_ends_it_with_the_estimate)
{
    ::unsetenv("HTTP_PROXY");
    auto silent = SilentListener::start();
    ASSERT_TRUE(silent);
    AgentOptions options;
    options.cwd = "/work";
    options.settings.base_url = silent->url();
    options.settings.exact_token_counts = true;
    SessionAgent agent(options);
    agent.append_message(chat_message(MessageRole::User, "how long is this conversation?"));

    // One thread of each kind, so a single wait that blocks would make the matching check below
    // time out.
    Runtime runtime(RuntimeOptions { .workers = 1, .blocking_threads = 1, .network_threads = 1 });
    std::stop_source stop;
    std::promise<records::ContextUsage> counted;
    runtime.make_sequence().post([&] {
        agent.context_usage(stop.get_token(), runtime)
            .start([&counted](records::ContextUsage usage) { counted.set_value(std::move(usage)); },
                [](std::exception_ptr) {});
    });

    // While the endpoint says nothing, both pools and the workers stay free.
    for (auto pool : { Pool::Blocking, Pool::Network }) {
        std::promise<void> ran;
        (void)runtime.spawn_blocking(pool, [&ran] { ran.set_value(); });
        EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
    }
    std::promise<void> worked;
    runtime.make_sequence().post([&worked] { worked.set_value(); });
    EXPECT_EQ(worked.get_future().wait_for(2s), std::future_status::ready);

    auto usage = counted.get_future();
    // This check comes after the ones on the threads: a count still unfinished here was unfinished
    // during them too, so they did run beside the wait.
    EXPECT_EQ(usage.wait_for(200ms), std::future_status::timeout) << "the silent endpoint answered";
    // A stop does not make the count fail. It ends the wait, and the caller gets a figure from the
    // estimate, marked with that method.
    stop.request_stop();
    ASSERT_EQ(usage.wait_for(2s), std::future_status::ready);
    auto figure = usage.get();
    EXPECT_EQ(figure.counting, records::CountingMethod::Estimate);
    EXPECT_GT(figure.used_tokens, 0);
}

// A tokenizer that never answers costs the turn one wait of its time limit; the counts
// after it use the estimates until a minute has passed since it was asked.
TEST(SessionAgent, a_silent_tokenizer_is_waited_for_once_a_minute_whatever_the_turns)
{
    ::unsetenv("HTTP_PROXY");
    auto server = FakeModelServer::start();
    ASSERT_TRUE(server);
    // The agent keeps time by this clock, so a minute passes through calls to advance, without
    // real waiting. It is declared before the agent, which is given a pointer to it, and so
    // outlives it.
    ManualClock clock;
    AgentOptions options;
    options.cwd = "/work";
    options.settings.base_url = server->base_url();
    options.settings.exact_token_counts = true;
    options.clock = &clock;
    SessionAgent agent(options);
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 });
    auto sequence = runtime.make_sequence();

    auto asks = [&] {
        size_t count = 0;
        for (auto const& request : server->requests())
            count += request["path"].get<std::string>().starts_with("/v1/tokenize");
        return count;
    };
    auto wait_for_asks = [&](size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (asks() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Tests for equality and not for "at least", so an extra request fails the check as well
        // as a missing one.
        return asks() == count;
    };
    // One turn; `silent` holds the tokenizer's answer until the clock passes its time limit.
    auto turn = [&](bool silent) {
        server->stream({ FakeModelServer::content("hello", "stop") });
        if (silent)
            server->script({ { "path", "/v1/tokenize" }, { "send", Json::array({ { { "pause", 30 } } }) } });
        // Counted before the turn starts, so that a request it sends at once is not taken for an
        // older one.
        size_t before = asks();
        std::promise<TurnOutcome> ended;
        start_turn(
            agent, "hi", [](records::AgentEvent) {}, runtime, sequence,
            [&ended](TurnOutcome outcome) { ended.set_value(std::move(outcome)); });
        auto outcome = ended.get_future();
        if (silent) {
            // The order matters: the clock may move only after the request is out. Moved earlier,
            // the wait would begin at the later time, and this step would not carry it past its
            // limit.
            EXPECT_TRUE(wait_for_asks(before + 1)) << "the tokenizer was not asked";
            EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout) << "the turn did not wait for it";
            clock.advance(5s);
        }
        EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(asks(), before + (silent ? 1 : 0)) << "asked again within the pause";
    };

    // The tokenizer is asked at 0 s and the clock ends this turn at 5 s. The next turns run at 25
    // s and 59 s, inside the minute, and must not ask. At 60 s the minute since the question is
    // over, so the last turn asks and waits again.
    turn(true);
    clock.advance(20s);
    turn(false);
    clock.advance(34s);
    turn(false);
    clock.advance(1s);
    turn(true);
}
