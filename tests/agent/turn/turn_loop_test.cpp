/*
 * Plays whole turns of the agent against a local fake model server and checks the outcome, the
 * history, the events and the requests that were sent. A test queues replies on the server in the
 * order the turn will ask for them, and run_turn then drives agent_turn to its end on a runtime of
 * its own. The fixture's agent keeps its history and folder between runs, and its sender gathers
 * the events of all of them. Tool calls are answered by an echo tool, whose text can also report a
 * changed folder.
 */
#include "agent/turn/turn_loop.h"
#include "support/chat_messages.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent;
using namespace zephrin::test_support;
using records::AgentEvent;
using records::MessageRole;

namespace {

// A tool that echoes its "text" argument, or fails with "[error] …" for "fail".
class EchoTool final : public FileTool {
public:
    // With false the tool counts as one that changes things, which the consent test uses to have
    // the question asked.
    explicit EchoTool(bool read_only = true)
        : m_read_only(read_only)
    {
    }
    std::string name() const override { return "echo"; }
    std::string description() const override { return "Echoes a text."; }
    Json parameters() const override
    {
        // "text" is required, so arguments such as {"nope":1} are turned down by the schema and
        // never reach execute.
        return Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
    }
    bool is_read_only() const override { return m_read_only; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override
    {
        return arguments.value("text", std::string());
    }
    ToolOutput execute(Json const& arguments, ToolContext& context) const override
    {
        // Only the address is kept, for comparing identity. It may be followed only while someone
        // else holds the arguments. The member is mutable because execute is const.
        received = &arguments;
        auto text = arguments.value("text", std::string());
        // The text picks the folder to report: "cd" one inside the root, "cd out" one outside it,
        // and "cd /x" the path itself, where substr(3) drops "cd " and keeps the slash. The result
        // is a success whichever it was.
        if (text == "cd")
            context.report_folder(context.root + "/sub");
        if (text == "cd out")
            context.report_folder("/elsewhere");
        if (text.starts_with("cd /"))
            context.report_folder(text.substr(3));
        return ToolOutput::success("echo: " + text);
    }

    // The arguments of the last call, as the tool was handed them.
    mutable Json const* received = nullptr;

private:
    bool m_read_only;
};

// The turn to its end on a runtime the test turns, its waits completed on the sequence
// it runs on.
Task<TurnOutcome> turn_on(
    TurnedRuntime& turned, TurnAgent& agent, std::string prompt, std::stop_token cancel, EventSender send)
{
    // The waits must complete on the sequence this coroutine runs on, so they are built inside it
    // and live in its frame until agent_turn is done.
    auto sequence = co_await this_sequence();
    TurnWaits waits(turned.runtime, turned.clock, *sequence);
    co_return co_await agent_turn(agent, std::move(prompt), std::move(cancel), std::move(send), waits);
}

TurnOutcome run_turn(TurnAgent& agent, std::string prompt, std::stop_token cancel, EventSender const& send)
{
    TurnedRuntime turned;
    // The sender is copied into the coroutine. The fixture's captures only its this pointer, so
    // the copy still fills the same event list.
    return turned.run(turn_on(turned, agent, std::move(prompt), std::move(cancel), send));
}

// The variant's index picks the name, so the table must stand in the same order as the
// alternatives.
std::string type_of(AgentEvent const& event) { return std::string(records::AGENT_EVENT_TYPES[event.index()]); }

// gtest builds a new fixture for each test, so server, agent and events start fresh. The sender
// holds this, so the fixture has to stay in place while a turn runs.
struct TurnLoopTest : ::testing::Test {
    std::optional<FakeModelServer> server;
    TurnAgent agent;
    std::vector<AgentEvent> events;
    EventSender send = [this](AgentEvent event) { events.push_back(std::move(event)); };

    // The proxy variables are cleared first, since a proxy from the environment could take the
    // requests meant for the local server. If the server does not start, the assertion keeps the
    // test body from running.
    void SetUp() override
    {
        ::unsetenv("HTTP_PROXY");
        ::unsetenv("http_proxy");
        server = FakeModelServer::start();
        ASSERT_TRUE(server);
        agent.settings.base_url = server->base_url();
        agent.settings.model = "m";
        agent.root = "/work";
        agent.cwd = "/work";
        agent.tools = { std::make_shared<EchoTool>() };
        // A fixed text lets a test recognise the system message that the turn puts at the start of
        // an empty history.
        agent.system_prompt = [](TurnAgent const&) { return std::string("system text"); };
    }

    // A small window, no tools, and a history of a system message and four long ones
    // (the users' of "u", the replies' of "a") that leaves no room for the next prompt
    // until its start is summarised.
    void fill_a_small_window()
    {
        // The reply's share of 1024 leaves 7168 tokens of the window for the request, against
        // 16000 characters of old messages.
        agent.settings.context_window = 8192;
        agent.settings.max_output_tokens = 1024;
        agent.tools.clear();
        // The list already opens with a system message, and the turn adds no second one; the
        // history sizes expected later count on that.
        agent.history = { chat_message(MessageRole::System) };
        for (auto role : { MessageRole::User, MessageRole::Assistant, MessageRole::User, MessageRole::Assistant })
            agent.history.append(chat_message(role, std::string(4000, role == MessageRole::User ? 'u' : 'a')));
    }

    // One streamed chunk holding a complete tool call. The arguments go in as a string of JSON,
    // not as an object, so a test can also send ones the schema turns down. The finish event has
    // to be queued separately.
    static std::string call(std::string const& id, std::string const& arguments)
    {
        Json calls = Json::array(
            { { { "index", 0 }, { "id", id }, { "function", { { "name", "echo" }, { "arguments", arguments } } } } });
        return FakeModelServer::event(
            { { "choices", Json::array({ { { "index", 0 }, { "delta", { { "tool_calls", calls } } } } }) } });
    }

    std::vector<std::string> types() const
    {
        std::vector<std::string> out;
        for (auto const& event : events) {
            // Text deltas are left out, so an expected list does not depend on the number of
            // pieces a reply came in.
            if (type_of(event) != "text_delta")
                out.push_back(type_of(event));
        }
        return out;
    }
};

} // namespace

TEST_F(TurnLoopTest, a_reply_without_tools_ends_the_turn_after_one_call_with_its_events_in_order)
{
    server->stream({ FakeModelServer::content("Hi"), FakeModelServer::finish("stop") });
    auto outcome = run_turn(agent, "hello", {}, send);
    EXPECT_TRUE(std::holds_alternative<turn_outcome::Completed>(outcome));
    // The usage is announced twice, once before the reply and once with the reply counted in.
    EXPECT_EQ(
        types(), (std::vector<std::string> { "context_usage", "assistant_message", "context_usage", "turn_end" }));
    ASSERT_EQ(agent.history.size(), 3u);
    EXPECT_EQ(agent.history[0].content, "system text");
    EXPECT_EQ(agent.history[1].content, "hello");
    EXPECT_EQ(agent.history[2].content, "Hi");
    EXPECT_EQ(std::get<records::agent_event::TurnEnd>(events.back()).finish_reason, "stop");
}

TEST_F(TurnLoopTest, tool_calls_run_in_order_and_their_results_go_back_to_the_model)
{
    // Each queued reply answers one request. The first moves the folder from /work to /work/sub,
    // the second reports /elsewhere and changes nothing, and the third fails its schema, yet the
    // turn goes on to the fourth.
    server->stream({ call("c1", R"({"text":"cd"})"), FakeModelServer::finish("tool_calls") });
    server->stream({ call("c2", R"({"text":"cd out"})"), FakeModelServer::finish("tool_calls") });
    server->stream({ call("c3", R"({"nope":1})"), FakeModelServer::finish("tool_calls") });
    server->stream({ FakeModelServer::content("done", "stop") });
    auto outcome = run_turn(agent, "go", {}, send);
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Completed>(outcome));
    EXPECT_EQ(agent.cwd, "/work/sub") << "a folder inside the root is adopted, one outside is not";

    std::vector<std::string> results;
    for (auto const& message : agent.history) {
        if (message.role == MessageRole::Tool)
            results.push_back(message.content);
    }
    EXPECT_EQ(results,
        (std::vector<std::string> { "echo: cd", "echo: cd out",
            "[error] Invalid arguments for tool \"echo\": arguments must have required property 'text'" }));
    // The last request carried every result back.
    auto body = Json::parse(server->last_body());
    // One system message, one prompt, and three pairs of a calling reply and its result make 8.
    // The final "done" is the answer to this request and so is not in it.
    EXPECT_EQ(body["messages"].size(), 1u + 1u + 6u);
}

// A shell reports the real folder it ended in; a workspace opened through a link keeps
// its own spelling, so the file tools still find the folder inside it.
TEST_F(TurnLoopTest, a_folder_reported_by_its_real_path_is_adopted_in_the_roots_spelling)
{
    TempDir top("zephrin-turn-link");
    std::filesystem::create_directories(top.path / "real" / "sub");
    std::filesystem::create_directory_symlink(top.path / "real", top.path / "link");
    agent.root = (top.path / "link").string();
    agent.cwd = agent.root;
    // canonical also resolves links above the temporary folder, so this is the path a shell would
    // really report, whatever the system's temporary folder looks like.
    auto const real_sub = std::filesystem::canonical(top.path / "real" / "sub").string();
    // The path is absolute, so the text starts with "cd /" and the tool reports it unchanged. The
    // turn has to see that real/sub lies in link and store link/sub.
    server->stream(
        { call("c1", Json({ { "text", "cd " + real_sub } }).dump()), FakeModelServer::finish("tool_calls") });
    server->stream({ FakeModelServer::content("done", "stop") });
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Completed>(run_turn(agent, "go", {}, send)));
    EXPECT_EQ(agent.cwd, agent.root + "/sub");
}

TEST_F(TurnLoopTest, the_reply_and_the_call_arguments_are_announced_from_the_values_the_turn_keeps)
{
    // The test keeps its own pointer to the tool, because it reads the recorded address after the
    // turn.
    auto tool = std::make_shared<EchoTool>();
    agent.tools = { tool };
    server->stream({ call("c1", R"({"text":"big"})"), FakeModelServer::finish("tool_calls") });
    server->stream({ FakeModelServer::content("done", "stop") });
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Completed>(run_turn(agent, "go", {}, send)));

    std::vector<std::shared_ptr<records::ChatMessage const>> announced;
    std::shared_ptr<Json const> started;
    for (auto const& event : events) {
        if (auto const* reply = std::get_if<records::agent_event::AssistantMessage>(&event))
            announced.push_back(reply->message);
        if (auto const* start = std::get_if<records::agent_event::ToolStart>(&event))
            started = start->args;
    }
    // system, prompt, call, result, answer
    ASSERT_EQ(agent.history.size(), 5u);
    ASSERT_EQ(announced.size(), 2u);
    // Shared pointers compare by address, so an equal copy of the message would fail here.
    EXPECT_EQ(announced[0], agent.history.shared(2)) << "the event holds the history's own message";
    EXPECT_EQ(announced[1], agent.history.shared(4));
    ASSERT_TRUE(started);
    // The event's shared pointer keeps the arguments alive, so the address the tool recorded still
    // belongs to them and cannot have been reused by another object.
    EXPECT_EQ(started.get(), tool->received) << "the announcement holds the arguments the tool read";
    EXPECT_EQ(*started, Json::parse(R"({"text":"big"})"));
}

TEST_F(TurnLoopTest, a_call_the_consent_refuses_is_announced_then_denied)
{
    agent.tools = { std::make_shared<EchoTool>(false) };
    int asked = 0;
    // The description in the query is what summary_arg gave for the call, here its "text".
    // Answering at once, from within the callback, is allowed.
    agent.decide = [&](ConsentQuery const& query, std::function<void(bool)> answered) {
        ++asked;
        EXPECT_EQ(query.tool, "echo");
        EXPECT_EQ(query.description, "x");
        answered(false);
    };
    server->stream({ call("c1", R"({"text":"x"})"), FakeModelServer::finish("tool_calls") });
    server->stream({ FakeModelServer::content("ok", "stop") });
    run_turn(agent, "go", {}, send);
    EXPECT_EQ(asked, 1);
    // The history is system, prompt, call, result, answer, so the refusal stands at index 3 and
    // the model still gets to reply to it.
    EXPECT_EQ(agent.history[3].content, "[denied] The user denied permission for this tool call.");
    auto start
        = std::find_if(events.begin(), events.end(), [](AgentEvent const& e) { return type_of(e) == "tool_start"; });
    ASSERT_NE(start, events.end());
    // The result must come directly after the start, with no other event between them.
    auto const& result = std::get<records::agent_event::ToolResult>(*(start + 1));
    EXPECT_EQ(result.denied, true);
    EXPECT_TRUE(result.is_error);
}

TEST_F(TurnLoopTest, failures_and_the_window_end_the_turn_with_their_texts)
{
    server->script({ { "status", 503 }, { "body", "busy" } });
    auto failed = run_turn(agent, "go", {}, send);
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Failed>(failed));
    EXPECT_EQ(std::get<turn_outcome::Failed>(failed).error.message, "Model request failed (503): busy");

    // The copy keeps these limits away from the last run, which uses agent again. 8192 less 8000
    // leaves 192 tokens, far too few for a prompt of 30000 characters.
    TurnAgent tiny = agent;
    tiny.settings.context_window = 8192;
    tiny.settings.max_output_tokens = 8000;
    auto too_large = run_turn(tiny, std::string(30000, 'g'), {}, send);
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Failed>(too_large));
    EXPECT_TRUE(
        std::get<turn_outcome::Failed>(too_large).error.message.starts_with("The active turn still requires about"));

    std::stop_source stop;
    // The stop is asked for before the turn begins and no reply is queued, so the turn has to
    // notice it without an answer from the model.
    stop.request_stop();
    EXPECT_TRUE(std::holds_alternative<turn_outcome::Aborted>(run_turn(agent, "go", stop.get_token(), send)));
}

TEST_F(TurnLoopTest, a_reply_left_without_results_gets_interrupted_results_before_the_next_prompt)
{
    records::ChatMessage reply;
    reply.role = MessageRole::Assistant;
    reply.tool_calls = std::vector<records::ToolCall> { { "a", "echo", "{}" }, { "b", "echo", "{}" } };
    records::ChatMessage system;
    system.role = MessageRole::System;
    // The history ends in a reply with two open calls. Chat APIs expect a result for each call
    // before the next user message, so the turn has to fill in "a" and "b" ahead of "again".
    agent.history = { system, reply };
    server->stream({ FakeModelServer::content("ok", "stop") });
    run_turn(agent, "again", {}, send);
    ASSERT_GE(agent.history.size(), 5u);
    EXPECT_EQ(agent.history[2].tool_call_id, "a");
    EXPECT_EQ(agent.history[3].tool_call_id, "b");
    EXPECT_TRUE(agent.history[3].content.starts_with("[interrupted]"));
    EXPECT_EQ(agent.history[4].content, "again");
}

TEST(TurnRepair, the_results_of_a_reply_follow_its_calls_order_whichever_were_left_without_one)
{
    // The calls of one reply and the results that came back before the turn ended, in
    // the order they stand in the history; then the ids of the results after repair.
    struct Case {
        std::vector<std::string> calls;
        std::vector<std::string> results;
        std::vector<std::string> repaired;
    };
    // In the last row "a" is missing and "z" answers no call: "a" is made up, "b" moves to its
    // call's place and "z" goes behind, giving a, b, z.
    Case const cases[] = {
        // An abort while the second call waited for consent: the first was denied.
        { { "a", "b" }, { "a" }, { "a", "b" } },
        { { "a", "b", "c" }, { "a" }, { "a", "b", "c" } },
        { { "a", "b", "c" }, { "b" }, { "a", "b", "c" } },
        { { "a", "b", "c" }, { "c", "a" }, { "a", "b", "c" } },
        { { "a", "b" }, {}, { "a", "b" } },
        // A result for no call of the reply stays, after the reply's own.
        { { "a", "b" }, { "z", "b" }, { "a", "b", "z" } },
    };
    for (auto const& c : cases) {
        TurnAgent agent;
        records::ChatMessage system;
        system.role = MessageRole::System;
        records::ChatMessage reply;
        reply.role = MessageRole::Assistant;
        std::vector<records::ToolCall> calls;
        for (auto const& id : c.calls)
            calls.push_back({ id, "echo", "{}" });
        reply.tool_calls = calls;
        agent.history = { system, reply };
        for (auto const& id : c.results) {
            records::ChatMessage result;
            result.role = MessageRole::Tool;
            result.tool_call_id = id;
            // The text differs from "[interrupted]", so a result that was given can be told from
            // one the repair made.
            result.content = "[denied] " + id;
            agent.history.append(result);
        }
        records::ChatMessage after;
        after.role = MessageRole::User;
        after.content = "next";
        // A user message closes the run of results. It must stay last, and it is where the loop
        // below stops.
        agent.history.append(after);

        agent_repair_tool_results(agent);
        std::vector<std::string> ids;
        for (size_t i = 2; i < agent.history.size() && agent.history[i].role == MessageRole::Tool; ++i) {
            ids.push_back(agent.history[i].tool_call_id.value_or(""));
            // An id from the given results must keep its own text, and one that was not given must
            // be marked as interrupted. "z" counts as given.
            bool const kept = std::ranges::find(c.results, ids.back()) != c.results.end();
            EXPECT_EQ(agent.history[i].content.starts_with("[interrupted]"), !kept) << ids.back();
        }
        EXPECT_EQ(ids, c.repaired) << "results given: " << testing::PrintToString(c.results);
        EXPECT_EQ(agent.history.back().content, "next");
        // The 3 are the system message, the reply and "next"; a result that was doubled or lost
        // would change the sum.
        EXPECT_EQ(agent.history.size(), 3 + c.repaired.size());
    }
}

TEST_F(TurnLoopTest, a_long_history_is_summarised_before_the_call_and_the_view_keeps_every_unsummarised_message)
{
    fill_a_small_window();
    // The order matters: the first reply answers the request for a summary, the second the prompt
    // itself.
    server->stream({ FakeModelServer::content("the summary", "stop") });
    server->stream({ FakeModelServer::content("answer", "stop") });
    auto outcome = run_turn(agent, "next", {}, send);
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Completed>(outcome));
    ASSERT_TRUE(agent.compaction);
    EXPECT_EQ(agent.compaction->summary, "the summary");
    // The count leaves out the system message: of the five old messages, indexes 1 to 3 are
    // covered and index 4 is sent as it is.
    EXPECT_EQ(agent.compaction->message_count, 3u) << "u, a, u summarised; the last reply and the prompt kept";
    // Five old messages, the prompt and the answer make 7. The summary is kept beside the history
    // and only replaces messages in what is sent.
    EXPECT_EQ(agent.history.size(), 7u) << "the history itself is never shortened";

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    auto summary_request = Json::parse(requests[0]["body"].get<std::string>());
    EXPECT_TRUE(
        summary_request["messages"][1]["content"].get<std::string>().starts_with("Messages to summarize:\n\nUSER:\n"));
    EXPECT_FALSE(summary_request.contains("tools"));
    auto main_request = Json::parse(requests[1]["body"].get<std::string>());
    auto const& sent = main_request["messages"];
    ASSERT_EQ(sent.size(), 4u) << "system, summary, the kept reply and the prompt";
    EXPECT_TRUE(sent[1]["content"].get<std::string>().starts_with("[Conversation summary]"));
    EXPECT_EQ(sent[2]["content"], std::string(4000, 'a'));
    EXPECT_EQ(sent[3]["content"], "next");
    EXPECT_EQ(types()[0], "compaction_start");
    EXPECT_EQ(types()[1], "compaction_end");
}

TEST_F(TurnLoopTest, a_model_that_always_calls_a_tool_is_stopped_after_fifty_calls)
{
    // Exactly fifty replies are queued, and a request for another one would show in the count
    // below.
    for (int i = 0; i < 50; ++i)
        server->stream({ call("c" + std::to_string(i), R"({"text":"x"})"), FakeModelServer::finish("tool_calls") });
    auto outcome = run_turn(agent, "loop", {}, send);
    EXPECT_TRUE(std::holds_alternative<turn_outcome::Completed>(outcome));
    EXPECT_EQ(server->requests().size(), 50u);
    // The error comes just before the closing turn_end. The outcome is still Completed; the stop
    // shows only in the events, through the finish reason and the failed flag.
    auto const& error = std::get<records::agent_event::ErrorMessage>(events[events.size() - 2]);
    EXPECT_EQ(error.message, "Stopped after 50 tool iterations in a single turn.");
    auto const& end = std::get<records::agent_event::TurnEnd>(events.back());
    EXPECT_EQ(end.finish_reason, "tool_limit");
    EXPECT_EQ(end.failed, true);
}

TEST_F(TurnLoopTest, a_request_the_window_cannot_hold_sends_nothing)
{
    // 9000 less 8000 leaves 1000 tokens for the request. The check comes before any sending, so
    // the server sees neither the prompt nor a request for a summary.
    agent.settings.context_window = 9000;
    agent.settings.max_output_tokens = 8000;
    auto outcome = run_turn(agent, std::string(30000, 'h'), {}, send);
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Failed>(outcome));
    EXPECT_TRUE(std::get<turn_outcome::Failed>(outcome).error.message.ends_with("but the model supports 9000."));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(TurnLoopTest, a_small_window_from_the_model_list_runs_a_short_turn_with_the_reply_cut_to_half_of_it)
{
    for (double window : { 16384.0, 32768.0 }) {
        // The program's default reply limit, folded with a list that gives only the window.
        ModelLimits limits;
        limits.context_window = static_cast<uint64_t>(window);
        // Both limits are set anew in each round, because folding in the list's limits overwrites
        // the settings. Uncut, a reply of 32768 would fill the larger window and leave no room for
        // the request.
        agent.settings.max_output_tokens = 32768;
        agent.settings.context_window = 200000;
        agent.settings = provider_config_with_model_limits(agent.settings, limits);
        // The second round must start as the first did, without the messages of the earlier turn.
        agent.history = {};
        server->stream({ FakeModelServer::content("hello", "stop") });
        auto outcome = run_turn(agent, "hi", {}, send);
        ASSERT_TRUE(std::holds_alternative<turn_outcome::Completed>(outcome))
            << std::get<turn_outcome::Failed>(outcome).error.message;
        auto body = Json::parse(server->requests().back()["body"].get<std::string>());
        // A window of 16384 gives 8192 and one of 32768 gives 16384. back() picks this round's
        // request, as the server keeps those of both.
        EXPECT_EQ(body["max_tokens"], window / 2);
    }
}

TEST_F(TurnLoopTest, an_empty_summary_fails_the_compaction_and_the_turn_goes_on)
{
    fill_a_small_window();
    // Two spaces stand for a summary with nothing in it: blank text must count as empty, or it
    // would replace the old messages.
    server->stream({ FakeModelServer::content("  ", "stop") });
    server->stream({ FakeModelServer::content("answer", "stop") });
    auto outcome = run_turn(agent, "next", {}, send);
    ASSERT_TRUE(std::holds_alternative<turn_outcome::Completed>(outcome));
    // Nothing is stored for a failed compaction, so no message is counted as summarised, and the
    // second queued reply still answers the prompt.
    EXPECT_FALSE(agent.compaction);
    auto end = std::find_if(
        events.begin(), events.end(), [](AgentEvent const& e) { return type_of(e) == "compaction_end"; });
    ASSERT_NE(end, events.end());
    auto const& compaction = std::get<records::agent_event::CompactionEnd>(*end);
    EXPECT_FALSE(compaction.ok);
    EXPECT_EQ(compaction.error, "The model returned an empty summary.");
    EXPECT_EQ(agent.history.back().content, "answer");
}
