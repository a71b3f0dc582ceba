/*
 * Runs chat streams, token counts and the model list against a fake model server, and checks both
 * what is sent and what comes back. The fixture starts a server for each test; a test scripts the
 * answer first and then calls a helper that blocks until the work is done. For streams, run
 * gathers the pieces passed to the callbacks in Seen and returns the final outcome, so live
 * delivery and the assembled message can be checked against each other. The last test needs no
 * server: it compares the request body's text with the same body built as one JSON value.
 */
#include "agent/provider/chat_stream.h"
#include "agent/provider/token_counting.h"
#include "support/fake_model_server.h"
#include "support/turned_runtime.h"

#include "agent/provider/request_messages.h"
#include "base/async/runtime.h"
#include "base/json/json_text.h"

#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace zephrin;
using namespace zephrin::agent;
using namespace zephrin::test_support;
using namespace std::chrono_literals;
using Kind = StreamOutcome::Kind;

namespace {

// Every call runs to its end on a runtime the test turns.
struct ChatStreamTest : ::testing::Test {
    std::optional<FakeModelServer> server;
    ProviderSettings settings;

    void SetUp() override
    {
        ::unsetenv("HTTP_PROXY");
        ::unsetenv("http_proxy");
        // A fatal failure in SetUp keeps the test body from running, so the tests use the server
        // without checking it again.
        server = FakeModelServer::start();
        ASSERT_TRUE(server) << "the fake model server did not start";
        // The added slash makes the joining of base and endpoint cope with one at the end; the
        // first test expects the plain path "/v1/chat/completions".
        settings.base_url = server->base_url() + "/";
        settings.api_key = "secret";
        settings.model = "m1";
    }

    static std::vector<records::ChatMessage> prompt(std::string text)
    {
        records::ChatMessage message;
        message.role = records::MessageRole::User;
        message.content = std::move(text);
        return { message };
    }

    // The first name is a prefix of the second on purpose: a call whose name arrives in pieces
    // passes through "read" on its way to "read_file".
    static std::vector<ToolDefinition> tools()
    {
        return { { "read", "Reads", Json::parse(R"({"type":"object"})") },
            { "read_file", "Reads a file",
                Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})") } };
    }

    struct Seen {
        std::string text;
        std::string reasoning;
        std::vector<std::string> announced;
    };

    // The callbacks write straight into the caller's Seen, which has to live until this returns. A
    // default stop token can never be triggered, so runs without one cannot be cancelled.
    StreamOutcome run(Seen& seen, std::vector<ToolDefinition> const& offered = {}, std::stop_token cancel = {})
    {
        StreamCallbacks callbacks;
        callbacks.on_text_delta = [&](std::string_view piece) { seen.text += piece; };
        callbacks.on_reasoning_delta = [&](std::string_view piece) { seen.reasoning += piece; };
        callbacks.on_tool_input_start = [&](uint64_t index, std::string_view id, std::string_view name) {
            // Written as index, id and name with colons between, so a call announced before it has
            // an id shows as "1::read".
            seen.announced.push_back(std::to_string(index) + ":" + std::string(id) + ":" + std::string(name));
        };
        TurnedRuntime turned;
        auto const messages = prompt("hello");
        return turned.run(
            provider_stream_chat(turned.runtime, settings, messages, offered, std::move(callbacks), cancel));
    }

    // Each call gets a new runtime, while the state belongs to the caller. What was cached or
    // marked in one call is therefore still known in the next.
    bool count_tokens(TokenCountState& state, std::vector<std::string> const& texts)
    {
        TurnedRuntime turned;
        return turned.run(provider_count_tokens(turned.runtime, turned.clock, settings, state, texts, {}));
    }

    ModelLimits fetch_models()
    {
        TurnedRuntime turned;
        return turned.run(provider_fetch_models(turned.runtime, settings, 3s));
    }
};

} // namespace

TEST_F(ChatStreamTest, sends_the_exact_body_and_reads_a_plain_reply)
{
    // Not a whole number: the body below must carry it rounded down to 32768.
    settings.max_output_tokens = 32768.9;
    server->stream({ FakeModelServer::content("Hel"), FakeModelServer::content("lo", "stop"), "data: [DONE]" });
    Seen seen;
    auto outcome = run(seen, tools());
    ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.error.message;
    EXPECT_EQ(outcome.message->content, "Hello");
    EXPECT_EQ(outcome.message->finish_reason, "stop");
    EXPECT_EQ(seen.text, "Hello");
    // Compared as text, so the order of members and the absence of spaces count as well as the
    // values.
    EXPECT_EQ(server->last_body(),
        R"({"max_tokens":32768,"messages":[{"content":"hello","role":"user"}],"model":"m1","stream":true,)"
        R"("stream_options":{"include_usage":true},"tools":[)"
        R"({"function":{"description":"Reads","name":"read","parameters":{"type":"object"}},"type":"function"},)"
        R"({"function":{"description":"Reads a file","name":"read_file","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"}]})");
    auto request = server->requests().back();
    EXPECT_EQ(request["path"], "/v1/chat/completions");
    bool bearer = false;
    for (auto const& header : request["headers"])
        bearer |= header[0] == "authorization" && header[1] == "Bearer secret";
    EXPECT_TRUE(bearer);
}

TEST_F(ChatStreamTest, reads_crlf_lines_comments_usage_and_a_final_done_without_a_line_break)
{
    // Mixes forms a line reader has to cope with: a comment, CRLF endings, an event line ahead of
    // its data, a field name in capitals, and a last line with extra blanks and no line break.
    server->stream({ ": keep-alive\r\n\r\n", "event: message\r\ndata:" + FakeModelServer::content("a").substr(5),
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1200}}\r\n\r\nDATA: [DONE]\r\n", "data:  [DONE]  " });
    Seen seen;
    auto outcome = run(seen);
    ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.error.message;
    EXPECT_EQ(outcome.message->content, "a");
    ASSERT_TRUE(outcome.message->usage);
    // The usage comes in an event whose list of choices is empty, so it has to be read even where
    // there is no text to add.
    EXPECT_EQ(outcome.message->usage->input_tokens, 1200u);
    // The script names no finish reason, yet a reply completed by its end marker reports "stop".
    EXPECT_EQ(outcome.message->finish_reason, "stop");
}

TEST_F(ChatStreamTest, assembles_tool_calls_split_across_chunks_and_announces_each_once)
{
    auto delta = [](Json calls) {
        return FakeModelServer::event(
            { { "choices", Json::array({ { { "index", 0 }, { "delta", { { "tool_calls", calls } } } } }) } });
    };
    // Pieces are joined by index. Call 1 gets "read" and then "_file", and its arguments grow from
    // {"pa to {"path":"a"}. Call 0 starts later but is listed first, and call 2 has arguments but
    // no name.
    server->stream({
        delta(Json::parse(R"([{"index":1,"function":{"name":"read"}}])")),
        delta(Json::parse(R"([{"index":1,"function":{"name":"_file","arguments":"{\"pa"}}])")),
        delta(Json::parse(R"([{"index":1,"id":"","function":{"arguments":"th\":\"a\"}"}}])")),
        delta(Json::parse(R"([{"index":0,"id":"c0","function":{"name":"read_file"}}])")),
        delta(Json::parse(R"([{"index":2,"function":{"arguments":"{}"}}])")),
        FakeModelServer::finish("tool_calls"),
    });
    Seen seen;
    auto outcome = run(seen, tools());
    ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.error.message;
    ASSERT_TRUE(outcome.message->tool_calls);
    auto const& calls = *outcome.message->tool_calls;
    ASSERT_EQ(calls.size(), 2u) << "an entry that never got a name is dropped";
    // No arguments ever came for this call, so it gets an empty object.
    EXPECT_EQ(calls[0], (records::ToolCall { "c0", "read_file", "{}" }));
    // An empty id counts as none, and the index supplies "call_1" instead.
    EXPECT_EQ(calls[1], (records::ToolCall { "call_1", "read_file", R"({"path":"a"})" }));
    // Announcements follow arrival, so 1 comes before 0. Call 1 is announced with the name it had
    // at that moment and is not announced again when the rest arrives.
    EXPECT_EQ(seen.announced, (std::vector<std::string> { "1::read", "0:c0:read_file" }));
}

TEST_F(ChatStreamTest, a_think_section_split_across_chunks_goes_to_the_reasoning)
{
    // The piece "<th" may be the start of a tag, so it has to be held back until "ink>" settles
    // it; passing it on at once would leave it in the visible text. The closing tag is split the
    // same way after "plan".
    server->stream({ FakeModelServer::content("<th"), FakeModelServer::content("ink>pl"),
        FakeModelServer::content("an</th"), FakeModelServer::content("ink>Answer", "stop") });
    Seen seen;
    auto outcome = run(seen);
    ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.error.message;
    EXPECT_EQ(seen.reasoning, "plan");
    EXPECT_EQ(seen.text, "Answer");
    EXPECT_EQ(outcome.message->reasoning, "plan");
    EXPECT_EQ(outcome.message->content, "Answer");
}

TEST_F(ChatStreamTest, failures_end_with_their_texts_and_keep_what_arrived)
{
    struct Case {
        char const* label;
        Json script;
        Kind kind;
        std::string error;
        std::string finish;
    };
    std::string busy_600(600, 'b');
    // Each interrupted case sends "part" first, so the loop can check that text is kept. For the
    // two refused requests the finish column is empty and not compared, as no message is expected.
    // A body of 600 characters is cut to 500 in the error. An error object without a message is
    // worded the way JavaScript prints an object.
    Case const cases[] = {
        { "status", { { "status", 503 }, { "body", "busy" } }, Kind::RequestFailed, "Model request failed (503): busy",
            "" },
        { "long status body", { { "status", 500 }, { "body", busy_600 } }, Kind::RequestFailed,
            "Model request failed (500): " + busy_600.substr(0, 500), "" },
        { "no end", { { "send", { FakeModelServer::content("part") } } }, Kind::Interrupted,
            "Model stream ended before completion.", "error" },
        { "length", { { "send", { FakeModelServer::content("part", "length") } } }, Kind::Interrupted,
            "Model generation did not complete (finish_reason: length).", "length" },
        { "bad json", { { "send", { FakeModelServer::content("part"), "data: {\"choices\":\n\n" } } },
            Kind::Interrupted, "Model stream contained invalid JSON.", "error" },
        { "array event", { { "send", { FakeModelServer::content("part"), "data: [1]\n\n" } } }, Kind::Interrupted,
            "Model stream contained an invalid event.", "error" },
        { "error object",
            { { "send", { FakeModelServer::content("part"), "data: {\"error\":{\"message\":\"boom\"}}\n\n" } } },
            Kind::Interrupted, "Model stream failed: boom", "error" },
        { "error without message",
            { { "send", { FakeModelServer::content("part"), "data: {\"error\":{\"code\":1}}\n\n" } } },
            Kind::Interrupted, "Model stream failed: [object Object]", "error" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The table is const, so the script is copied before the path is added.
        Json script = c.script;
        script["path"] = "/v1/chat/completions";
        server->script(script);
        Seen seen;
        auto outcome = run(seen);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.error.message, c.error);
        if (c.kind == Kind::Interrupted) {
            // Asserted because the checks below read through the optional message.
            ASSERT_TRUE(outcome.message);
            EXPECT_EQ(outcome.message->content, "part");
            EXPECT_EQ(outcome.message->finish_reason, c.finish);
            EXPECT_EQ(outcome.message->error, c.error);
        }
    }
}

TEST_F(ChatStreamTest, an_idle_pause_past_the_limit_stops_the_stream_and_keeps_the_text)
{
    // Far below the scripted pause of 2 seconds, so the stream is stopped well before "late" could
    // arrive.
    settings.idle_timeout_ms = 300;
    server->stream(
        { FakeModelServer::content("so far"), Json { { "pause", 2 } }, FakeModelServer::content("late", "stop") });
    Seen seen;
    auto outcome = run(seen);
    ASSERT_EQ(outcome.kind, Kind::Interrupted);
    EXPECT_EQ(outcome.error.message, "Model stream was idle for 300ms and was stopped.");
    EXPECT_EQ(outcome.message->content, "so far");

    // Comments more often than the limit keep a slow stream alive.
    server->stream({ FakeModelServer::content("a"), Json { { "pause", 0.2 } }, ": ping\n", Json { { "pause", 0.2 } },
        ": ping\n", Json { { "pause", 0.2 } }, FakeModelServer::content("b", "stop") });
    // The three pauses add up to 0.6 seconds, twice the limit, but each gap is 0.2. The reply
    // completes only if the idle time starts again with every arrival, comment lines included.
    Seen alive;
    auto kept = run(alive);
    EXPECT_EQ(kept.kind, Kind::Completed) << kept.error.message;
    EXPECT_EQ(kept.message->content, "ab");
}

TEST_F(ChatStreamTest, cancelling_before_the_head_aborts_and_during_the_stream_interrupts)
{
    std::stop_source early;
    // The stop is requested before the call starts, so the outcome is Aborted with no request
    // made, unlike the later stop that finds text already received.
    early.request_stop();
    Seen nothing;
    EXPECT_EQ(run(nothing, {}, early.get_token()).kind, Kind::Aborted);
    EXPECT_TRUE(server->requests().empty()) << "nothing is sent once cancelled";

    server->stream(
        { FakeModelServer::content("so far"), Json { { "pause", 30 } }, FakeModelServer::content("x", "stop") });
    std::stop_source cancel;
    Seen seen;
    // Waits for the first text so the stop falls inside the stream. After 500 rounds of 10ms,
    // about 5 seconds, it stops the run anyway, so a missing reply cannot hang the test.
    std::thread canceller([&] {
        for (int i = 0; i < 500 && seen.text.empty(); ++i)
            std::this_thread::sleep_for(10ms);
        cancel.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto outcome = run(seen, {}, cancel.get_token());
    // The thread refers to locals of this test and has to end before they go out of scope.
    canceller.join();
    // The script pauses for 30 seconds, so ending in under 10 shows that the stop cut the wait
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_EQ(outcome.kind, Kind::Interrupted);
    EXPECT_EQ(outcome.error.message, "aborted");
    EXPECT_EQ(outcome.error.kind, ErrorKind::Cancelled) << "the turn tells a cancelled reply by its kind";
    EXPECT_EQ(outcome.message->finish_reason, "aborted");
    EXPECT_EQ(outcome.message->content, "so far");
}

TEST_F(ChatStreamTest, a_repeated_phrase_trips_the_repetition_stop)
{
    std::vector<Json> pieces;
    for (int i = 0; i < 40; ++i)
        pieces.push_back(FakeModelServer::content("foo "));
    // The reply would end normally with "stop", so the reason "repetition" can come only from the
    // 40 repeated pieces before it. The error names the phrase without its trailing blank.
    pieces.push_back(FakeModelServer::finish("stop"));
    server->stream(pieces);
    Seen seen;
    auto outcome = run(seen);
    ASSERT_EQ(outcome.kind, Kind::Interrupted);
    EXPECT_EQ(outcome.message->finish_reason, "repetition");
    EXPECT_EQ(outcome.error.message, "Model text stopped after a repetition loop was detected: foo");
}

TEST_F(ChatStreamTest, token_counts_are_asked_once_per_text_and_cached_per_model)
{
    settings.exact_token_counts = true;
    TokenCountState state;
    // The value 12.0 is whole and therefore accepted as a count; 1.5 further down is not.
    server->script({ { "path", "/v1/tokenize" }, { "body", R"({"counts":[3,12.0],"tokenizer":"bpe"})" } });
    EXPECT_TRUE(count_tokens(state, { "a", "", "b", "a" }));
    // From "a", "", "b", "a" the empty text and the repeat are left out. Counts are matched by
    // position in this shorter list, so "b" gets 12.
    EXPECT_EQ(Json::parse(server->last_body("/v1/tokenize")), Json::parse(R"({"model":"m1","text":["a","b"]})"));
    EXPECT_EQ(state.cache.at(token_count_cache_key("m1", "b")), 12u);
    EXPECT_EQ(state.tokenizer_name, "bpe");
    EXPECT_TRUE(count_tokens(state, { "a", "b" })) << "all cached: no request";
    EXPECT_EQ(server->requests().size(), 1u);

    server->script({ { "path", "/v1/tokenize" }, { "body", R"({"counts":[1,2]})" } });
    EXPECT_FALSE(count_tokens(state, { "c", "d", "e" })) << "two counts for three texts";
    // A rejected answer leaves the tokenizer's name as it was.
    EXPECT_EQ(state.tokenizer_name, "bpe");
    server->script({ { "path", "/v1/tokenize" }, { "body", R"({"counts":[1.5]})" } });
    EXPECT_FALSE(count_tokens(state, { "c" }));

    // The default tokenize answer is 404: the model is marked and not asked again.
    EXPECT_FALSE(count_tokens(state, { "z" }));
    // Taken after the first 404, so an unchanged number proves the second call sent nothing.
    auto asked = server->requests().size();
    EXPECT_FALSE(count_tokens(state, { "z" }));
    EXPECT_EQ(server->requests().size(), asked);
    // The mark belongs to the model, so another name is asked about the same text again.
    settings.model = "m2";
    server->script({ { "path", "/v1/tokenize" }, { "body", R"({"counts":[4]})" } });
    EXPECT_TRUE(count_tokens(state, { "z" }));
    // An accepted answer that names no tokenizer clears the earlier name, unlike a rejected one.
    EXPECT_EQ(state.tokenizer_name, "");
}

TEST_F(ChatStreamTest, the_model_list_gives_limits_or_the_server_error)
{
    server->script({ { "path", "/v1/models" }, { "body", R"({"data":[{"id":"m1","context_window":8192}]})" } });
    auto limits = fetch_models();
    EXPECT_EQ(limits.context_window, 8192u);
    // The recorded path includes the query, which carries the model's name.
    EXPECT_TRUE(server->requests().back()["path"].get<std::string>().ends_with("/models?model=m1"));

    server->script({ { "path", "/v1/models" }, { "status", 401 }, { "body", R"({"error":{"message":"bad key"}})" } });
    // With no error set, the default value makes the comparison fail cleanly instead of reading an
    // empty optional.
    EXPECT_EQ(fetch_models().error.value_or(Error {}).message, "bad key");
}

// The body is written member by member rather than built as one value; it must come out
// as that value would, for every kind of message and with or without the optional
// members.
TEST(ChatRequestBody, is_the_text_of_the_body_as_one_value)
{
    using records::ChatMessage;
    using records::MessageRole;
    auto message = [](MessageRole role, std::string content) {
        ChatMessage made;
        made.role = role;
        made.content = std::move(content);
        return made;
    };
    auto calling = message(MessageRole::Assistant, "");
    calling.reasoning = "think \"first\"";
    calling.tool_calls = std::vector<records::ToolCall> { { "c1", "write_file", R"({"path":"a","content":"\u00e8"})" },
        { "c2", "read_file", "not json" } };
    // Line break, tab and control character 1 each need an escape in JSON text.
    auto result = message(MessageRole::Tool, "ok\n\ttab \u00e8 \x01");
    result.tool_call_id = "c1";
    auto thought = message(MessageRole::Assistant, "done");
    thought.reasoning = "why";
    std::vector<ChatMessage> const conversation { message(MessageRole::System, "sys"),
        message(MessageRole::User, "hi \"you\""), calling, result, thought };
    ToolDefinition const tool { "read_file", "Reads \"a\" file",
        Json::parse(R"({"type":"object","required":["path"]})") };

    struct Case {
        char const* name;
        std::optional<double> max_tokens;
        std::vector<ChatMessage> messages;
        std::vector<ToolDefinition> tools;
    };
    // Forms each member of a message's wire object is left out or written differently for.
    auto spoken = message(MessageRole::Assistant, "I will look");
    // Arguments that are valid JSON but not an object, that are just blanks, that are an object
    // with blanks around and inside it, and that are an object followed by stray text.
    spoken.tool_calls = std::vector<records::ToolCall> { { "c3", "read_file", "[1]" }, { "c4", "read_file", " \n" },
        { "c5", "read_file", R"( {"path":"a","n":[1,{"x":null}]} )" }, { "c6", "read_file", R"({"path":"a"} x)" } };
    auto silent = message(MessageRole::Assistant, "");
    // Set but empty, for the reasoning and for the call list below, which is a different state
    // from not set at all.
    silent.reasoning = "";
    silent.tool_calls = std::vector<records::ToolCall> {};
    // A tool result without a call id. This message and the next also carry reasoning, though
    // their roles are not the assistant's.
    auto anonymous = message(MessageRole::Tool, "no id");
    anonymous.reasoning = "dropped";
    auto asking = message(MessageRole::User, "q");
    asking.reasoning = "dropped too";
    std::vector<ChatMessage> const edges { spoken, silent, anonymous, asking };
    Case const cases[] = {
        { "no messages, no limit, no tools", std::nullopt, {}, {} },
        { "every kind of message", 4096.7, conversation, { tool } },
        { "the edges of each member", std::nullopt, edges, {} },
        { "a limit past the largest count", 1e30, conversation, {} },
    };
    for (auto const& c : cases) {
        ProviderSettings settings;
        settings.model = "m\u00e8";
        settings.max_output_tokens = c.max_tokens;
        Json expected = Json::object();
        if (c.max_tokens) {
            double whole = std::floor(*c.max_tokens);
            // As a double the constant rounds to 2^64. Casting a value that large to a 64-bit
            // integer is undefined, so 1e30 becomes the largest count before any cast, while
            // 4096.7 takes the other branch as 4096.
            expected["max_tokens"] = whole >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(whole);
        }
        Json list = Json::array();
        // The expected list comes from the library's own message builder, so this test checks that
        // two ways of producing a body agree. A change to the form of a message has to be made in
        // both.
        collect_request_messages(c.messages, list);
        expected["messages"] = std::move(list);
        expected["model"] = settings.model;
        expected["stream"] = true;
        expected["stream_options"] = { { "include_usage", true } };
        // Without tools the member is left out altogether, not sent as an empty list.
        if (!c.tools.empty()) {
            Json array = Json::array();
            for (auto const& definition : c.tools)
                array.push_back(provider_tool_object(definition));
            expected["tools"] = std::move(array);
        }
        EXPECT_EQ(chat_request_body(settings, c.messages, c.tools), json::to_text(expected)) << c.name;
    }
}
