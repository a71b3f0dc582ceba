#include "agent/tools/assistant_request.h"
#include "agent/tools/assistant_tool.h"
#include "agent/tools/tool_result_view.h"
#include "base/async/runtime.h"
#include "support/cloud_assistant_server.h"
#include "support/silent_listener.h"

#include <future>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;
using namespace zephrin::test_support;
using namespace std::chrono_literals;

namespace {

Json chunk(char const* text) { return Json::parse(text); }

// The stream of a reply whose only content is one text part.
std::vector<Json> text_reply(std::string const& text, char const* finish = R"({"type":"finish"})")
{
    // The finish chunk stays last, so a test can take it off with pop_back to get a stream that
    // breaks off, or pass another one with its own reason.
    return { chunk(R"({"type":"start","messageId":"m1"})"), chunk(R"({"type":"text-start","id":"t"})"),
        Json { { "type", "text-delta" }, { "id", "t" }, { "delta", text } }, chunk(R"({"type":"text-end","id":"t"})"),
        chunk(finish) };
}

// A reply that asks approval for one call of `tool`.
std::vector<Json> approval_reply(std::string const& call, std::string const& tool, Json input)
{
    // Start and finish must stay at the two ends: tests that want two calls in one reply splice in
    // just the middle chunks. The approval id is built from the call id, so call c1 is approved as
    // ap-c1.
    return { chunk(R"({"type":"start","messageId":"m1"})"),
        Json { { "type", "tool-input-available" }, { "toolCallId", call }, { "toolName", tool },
            { "input", std::move(input) } },
        Json { { "type", "tool-approval-request" }, { "toolCallId", call }, { "approvalId", "ap-" + call } },
        chunk(R"({"type":"finish","finishReason":"tool-calls"})") };
}

// One permission question as the tool put it, copied because the callback gets its arguments by
// reference.
struct Asked {
    std::string action;
    std::string description;
    Json arguments;
};

// Members are destroyed in reverse order, so the runtime, declared last, goes first, while the
// server, the settings and the list of questions that its work may use still exist.
struct AssistantRequestTest : ::testing::Test {
    std::optional<CloudAssistantServer> server;
    std::shared_ptr<BoxAssistantSettings> settings;
    ToolContext context;
    // No lock guards the list: the callback appends while a call runs, and the tests read it after
    // the call's result has come through its future.
    std::vector<Asked> asked;

    // The proxy variables are removed before anything is sent, since a proxy set in the
    // environment could take the requests meant for the loopback server.
    void SetUp() override
    {
        ::unsetenv("HTTP_PROXY");
        ::unsetenv("http_proxy");
        server = CloudAssistantServer::start();
        ASSERT_TRUE(server) << "the cloud assistant stand-in did not start";
        // The address gets two extra slashes and the headers are given as x-b before x-a on
        // purpose: the request test expects the plain path /api/ai/chat and x-a ahead of x-b.
        settings = std::make_shared<BoxAssistantSettings>(
            BoxAssistantSettings::Values { server->base_url() + "//", "tok-1", { { "x-b", "2" }, { "x-a", "1" } } });
    }

    // Answers each question at once.
    void answer(bool allowed)
    {
        // The answer is given inside the callback, before it returns, so the tool has to accept an
        // answer while it is still asking. The question is recorded first because the answer may
        // let the call go on.
        context.request_permission = [this, allowed](std::string const& action, std::string const& description,
                                         Json const& arguments, std::function<void(bool)> answered) {
            asked.push_back({ action, description, arguments });
            answered(allowed);
        };
    }

    // The calls run on it; one blocking thread, so a call that held one would show.
    std::unique_ptr<Runtime> runtime
        = std::make_unique<Runtime>(RuntimeOptions { .workers = 2, .blocking_threads = 1 });

    // The fixture's context as one call on the runtime gets it.
    std::shared_ptr<ToolContext> runtime_context() const
    {
        // A fresh context and sequence per call keep two calls at the same time from sharing
        // either. The token and the callback are copied here, so putting others into the fixture
        // later does not reach a call that is already running.
        auto call = std::make_shared<ToolContext>();
        call->cancel = context.cancel;
        call->request_permission = context.request_permission;
        call->runtime = runtime.get();
        call->sequence = runtime->make_sequence();
        return call;
    }

    // Answers each question later, from a worker of the runtime.
    void answer_later(bool allowed)
    {
        context.request_permission = [this, allowed](std::string const& action, std::string const& description,
                                         Json const& arguments, std::function<void(bool)> answered) {
            asked.push_back({ action, description, arguments });
            // The callback returns before there is an answer. Moving answered into the job keeps
            // it alive until a worker runs it.
            runtime->spawn([answered = std::move(answered), allowed] { answered(allowed); });
        };
    }

    // Turns the asynchronous tool into a plain function for the tests: the end callback fulfils a
    // promise, on whichever thread the call ends, and the test thread waits for its future.
    ToolOutput call(Json const& arguments)
    {
        auto tool = std::make_shared<BoxAssistantTool>(settings);
        std::promise<ToolOutput> ended;
        zephrin::agent::test::start_tool(tool, std::make_shared<Json const>(arguments), runtime_context(),
            [&ended](ToolOutput result) { ended.set_value(std::move(result)); });
        auto result = ended.get_future();
        if (result.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not end";
            return ToolOutput::refused("no end");
        }
        return result.get();
    }

    // Gives the text the model would read. Failures are part of it, with a lead of [error], so a
    // test compares one string for good and bad outcomes alike.
    std::string run(Json arguments = { { "prompt", "What is on today?" } })
    {
        auto outcome = zephrin::agent::test::model_view(call(arguments));
        // The error is only read when the check fails, because the streamed message is not
        // evaluated otherwise.
        EXPECT_TRUE(outcome.has_value()) << outcome.error();
        return outcome.value_or("");
    }

    // One request of the exchange, to its end.
    BoxAssistantOutcome request(std::shared_ptr<BoxAssistantCall> call)
    {
        // Works one level below the tool, so that a test can set the idle limit or a continuation
        // itself and look at the conversation afterwards.
        std::promise<BoxAssistantOutcome> ended;
        auto context = runtime_context();
        // Copied out first, because the context that owns the sequence is moved into the job
        // posted on it.
        auto sequence = *context->sequence;
        // Started on the context's sequence, as a tool's run awaits it.
        sequence.post([&ended, call = std::move(call), context = std::move(context)] {
            // An exception inside the request travels through the promise and is thrown again by
            // get on the test thread, where the test framework reports it.
            box_assistant_request(call, context)
                .start([&ended](BoxAssistantOutcome outcome) { ended.set_value(std::move(outcome)); },
                    [&ended](std::exception_ptr failure) { ended.set_exception(failure); });
        });
        auto result = ended.get_future();
        if (result.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the request did not end";
            return {};
        }
        return result.get();
    }

    void expect_reply_texts();

    // The list covers the whole test and not just the last call, which is why tests with several
    // runs expect a growing count or take the last entry.
    std::vector<std::string> bodies() const
    {
        std::vector<std::string> list;
        for (auto const& request : server->requests())
            list.push_back(request["body"].get<std::string>());
        return list;
    }
};

} // namespace

TEST(SseDataDecoder, data_lines_up_to_an_empty_line_make_one_event)
{
    struct Case {
        char const* name;
        std::vector<std::string> pieces;
        std::vector<std::string> events;
    };
    // In the split case, C3 ends the second piece and A9 begins the third, yet the character comes
    // out whole, and only once the empty line in the fourth piece closes the event. Nothing tells
    // the decoder that the input has ended, so an event without its empty line never shows up.
    Case const cases[] = {
        { "two data lines, with and without a blank", { "data: a\ndata:b\n\n" }, { "a\nb" } },
        { "only one blank is dropped", { "data:  two\n\n" }, { " two" } },
        { "other lines are ignored", { "DATA: x\nevent: y\n: comment\nid: 1\n\n" }, {} },
        { "an empty data line is an event", { "data:\n\n" }, { "" } },
        { "CR LF ends lines and events", { "data: a\r\n\r\n" }, { "a" } },
        { "a lone carriage return stays in the text", { "data: a\rb\n\n" }, { "a\rb" } },
        { "an event split inside a character is read once", { "da", "ta: \xC3", "\xA9\n", "\n" }, { "\xC3\xA9" } },
        { "ill-formed bytes become U+FFFD", { "data: \xFF\n\n" }, { "\xEF\xBF\xBD" } },
        { "data still open at the end is no event", { "data: a\n\ndata: b\n" }, { "a" } },
        { "two events in one piece", { "data: 1\n\ndata: 2\n\n" }, { "1", "2" } },
    };
    for (auto const& test : cases) {
        SseDataDecoder decoder;
        std::vector<std::string> events;
        for (auto const& piece : test.pieces) {
            auto got = decoder.push(piece);
            ASSERT_TRUE(got.has_value()) << test.name;
            // One push can give no event, one or several, so the results are gathered over all
            // pieces and compared at the end.
            events.insert(events.end(), got->begin(), got->end());
        }
        EXPECT_EQ(events, test.events) << test.name;
    }
}

TEST(SseDataDecoder, an_event_past_the_size_limit_is_refused)
{
    SseDataDecoder decoder;
    // One byte over the limit and no line end: the limit has to hold while a line is still being
    // collected, or a sender that never ends its line could make the buffer grow without bound.
    std::string line(BOX_ASSISTANT_EVENT_LIMIT + 1, 'x');
    EXPECT_FALSE(decoder.push(line).has_value());
}

TEST(BoxAssistantRender, failures_completions_and_the_text_make_the_result)
{
    struct Case {
        char const* name;
        char const* parts;
        // Ids of the calls whose final output was confirmed. The state output-available alone is
        // not enough: a call that is missing here counts as not completed.
        std::set<std::string, std::less<>> completed;
        char const* expected;
    };
    // Calls of one tool with equal input count as the same action. In the third case call 2
    // repeats call 1 and succeeds, which clears the failure; call 3 has other input, but search is
    // still named once. In the last case calls 1 and 3 are the same action, so the denial takes
    // the place of the error x and a stays ahead of b. A confirmed output can fail too, when its
    // status is failed or isError is true. The name comes from the type after tool-, or from
    // toolName for a dynamic tool; the type texts is neither and is passed over.
    Case const cases[] = {
        { "no text and no tools", "[]", {}, "(the cloud assistant returned no text)" },
        { "texts are joined and trimmed",
            R"([{"type":"text","text":" a"},{"type":"step-start"},{"type":"text","text":"b "}])", {}, "a\nb" },
        { "a call that failed and then completed leaves no failure",
            R"([{"type":"tool-search","toolCallId":"1","state":"output-error","errorText":"boom","input":{"q":1}},)"
            R"({"type":"tool-search","toolCallId":"2","state":"output-available","output":{},"input":{"q":1}},)"
            R"({"type":"tool-search","toolCallId":"3","state":"output-available","output":{},"input":{"q":2}},)"
            R"({"type":"text","text":"done"}])",
            { "2", "3" }, "[cloud tools completed: search]\ndone" },
        { "an output never confirmed did not complete",
            R"([{"type":"tool-search","toolCallId":"1","state":"output-available","output":{}}])", {},
            "[error] search: execution did not complete.\n(the cloud assistant returned no text)" },
        { "each failure kind has its line",
            R"([{"type":"tool-a","toolCallId":"1","state":"output-error"},)"
            R"({"type":"dynamic-tool","toolName":"b","toolCallId":"2","state":"output-denied"},)"
            R"({"type":"tool-c","toolCallId":"3","state":"output-available","output":{"status":"failed"}},)"
            R"({"type":"tool-d","toolCallId":"4","state":"output-available","output":{"isError":true}},)"
            R"({"type":"tool-e","toolCallId":"5","state":"input-available"},{"type":"texts","state":"output-error"}])",
            { "3", "4" },
            "[error] a: ; b: Action denied; do not retry.; c: Tool reported failure.; d: Tool reported failure.; e: "
            "execution did not complete.\n(the cloud assistant returned no text)" },
        { "a later state of the same call replaces its line in place",
            R"([{"type":"tool-a","toolCallId":"1","state":"output-error","errorText":"x"},)"
            R"({"type":"tool-b","toolCallId":"2","state":"output-denied"},)"
            R"({"type":"tool-a","toolCallId":"3","state":"output-denied"}])",
            {},
            "[error] a: Action denied; do not retry.; b: Action denied; do not retry.\n(the cloud assistant returned "
            "no text)" },
    };
    for (auto const& test : cases) {
        // The state is built straight from finished parts, so the rendering is checked without a
        // stream or a server.
        auto state = new_ui_message_stream_state(
            Json { { "id", "m" }, { "role", "assistant" }, { "parts", Json::parse(test.parts) } });
        auto rendered = box_assistant_render(state, test.completed);
        EXPECT_EQ(rendered.model_text(), test.expected) << test.name;
        // Only the turn writes the lead of a failure.
        EXPECT_EQ(rendered.succeeded(), !std::string_view(test.expected).starts_with("[error] ")) << test.name;
        // The bare text must come without the lead, which model_text puts in front; otherwise the
        // model would read it twice.
        EXPECT_FALSE(rendered.text.starts_with("[error]")) << test.name;
    }
}

TEST(BoxAssistantTask, the_address_loses_its_slashes_and_one_api_suffix)
{
    // Slashes at the end go first, then a single suffix: /api/v1/// loses its three slashes and
    // then /api/v1, while a doubled suffix keeps one. A slash that reaches the end only because
    // the suffix went stays, as in the fourth case. Another version, such as v2, is left alone.
    std::pair<char const*, char const*> const cases[] = {
        { "https://box.example/api/v1", "https://box.example" },
        { "https://box.example/api/v1///", "https://box.example" },
        { "https://box.example/api/v1/api/v1", "https://box.example/api/v1" },
        { "https://box.example//api/v1", "https://box.example/" },
        { "https://box.example/api/v2", "https://box.example/api/v2" },
        { "/api/v1", "" },
        { "", "" },
    };
    for (auto const& [base, address] : cases)
        EXPECT_EQ(box_assistant_address(base), address) << base;
}

TEST(BoxAssistantTask, a_context_joins_the_prompt_when_a_script_would_count_it_true)
{
    // An empty array counts as true in a script but has an empty text, so the heading appears with
    // nothing below it. False, zero, the empty string and null add no heading. A prompt that is
    // not a string is turned into text, and an absent one leaves the front empty.
    std::pair<char const*, char const*> const cases[] = {
        { R"({"prompt":"p","context":false})", "p" },
        { R"({"prompt":"p","context":0})", "p" },
        { R"({"prompt":"p","context":0.0})", "p" },
        { R"({"prompt":"p","context":""})", "p" },
        { R"({"prompt":"p","context":null})", "p" },
        { R"({"prompt":"p","context":[]})", "p\n\nContext:\n" },
        { R"({"prompt":"p","context":{}})", "p\n\nContext:\n[object Object]" },
        { R"({"prompt":"p","context":"file a"})", "p\n\nContext:\nfile a" },
        { R"({"prompt":42})", "42" },
        { R"({"prompt":true})", "true" },
        { R"({"context":"c"})", "\n\nContext:\nc" },
    };
    for (auto const& [arguments, text] : cases)
        EXPECT_EQ(box_assistant_task_text(Json::parse(arguments)), text) << arguments;
}

TEST_F(AssistantRequestTest, the_request_carries_its_headers_in_order_and_the_exact_body)
{
    EXPECT_EQ(run(), "ok");
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/api/ai/chat");

    // Headers that the HTTP client adds by itself are passed over. The rest are kept in the order
    // they arrived, so the comparison covers their order as well as their values.
    std::vector<std::string> ours;
    for (auto const& header : request["headers"]) {
        auto name = header[0].get<std::string>();
        if (name == "content-type" || name == "jwt-token" || name.starts_with("x-"))
            ours.push_back(name + ": " + header[1].get<std::string>());
    }
    EXPECT_EQ(
        ours, (std::vector<std::string> { "content-type: application/json", "jwt-token: tok-1", "x-a: 1", "x-b: 2" }));

    auto body = request["body"].get<std::string>();
    auto parsed = Json::parse(body);
    auto chat_id = parsed["id"].get<std::string>();
    auto message_id = parsed["messages"][0]["id"].get<std::string>();
    // Both ids differ on each run, so they are read from the body and put back into the expected
    // text; the rest must match byte for byte, including the alphabetical order of the keys.
    EXPECT_EQ(body,
        R"({"boxAddress":")" + server->address() + R"(","id":")" + chat_id + R"(","messages":[{"id":")" + message_id
            + R"(","parts":[{"text":"What is on today?","type":"text"}],"role":"user"}],"permissionMode":"auto","skipSaveMessages":true})");
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b. FullMatch allows nothing before or after it.
    RE2 const uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(RE2::FullMatch(chat_id, uuid)) << chat_id;
    EXPECT_TRUE(RE2::FullMatch(message_id, uuid)) << message_id;
    EXPECT_NE(chat_id, message_id);

    // The next call opens a new chat, and a new token reaches it.
    box_assistant_set_token(*settings, "tok-2");
    EXPECT_EQ(run(), "ok");
    requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(Json::parse(requests[1]["body"].get<std::string>())["id"], chat_id);
    EXPECT_NE(requests[1]["headers"].dump().find(R"(["jwt-token","tok-2"])"), std::string::npos);
}

// Scripts one reply per case and compares the tool's whole result text. The cases share one
// server, so each reply has to be scripted right before its run.
void AssistantRequestTest::expect_reply_texts()
{
    // The emoji counts two UTF-16 units, so 499 letters and the emoji make 501. A cut at 500 would
    // fall inside the pair; the emoji is dropped whole and 499 letters remain.
    std::string long_body = std::string(499, 'a') + "\xF0\x9F\x98\x80" + std::string(100, 'b');
    struct Case {
        char const* name;
        Json reply;
        std::string expected;
    };
    auto stream = [](std::vector<Json> chunks) { return Json { { "send", CloudAssistantServer::items(chunks) } }; };
    std::vector<Json> partial = text_reply("Hello");
    // Takes off the finish chunk. The text part itself is closed, but without a finish the reply
    // still counts as broken off.
    partial.pop_back();
    // A status that is not a success gives its code and body; trouble inside a stream gives a
    // stream error, followed by the partial text if there was some. Only one cause is reported: an
    // abort wins over the missing finish, and the first error wins over a second one and over the
    // finish reason length. An error chunk without a text leaves the message empty but keeps the
    // line feed after it. A call counts as completed by an output whose preliminary mark is false,
    // not by one where it is true.
    Case const cases[] = {
        { "a failed reply gives its status and body", { { "status", 404 }, { "body", "not found" } },
            "[error] Box assistant request failed (404): not found" },
        { "a long failed body keeps 500 units, never half a pair", { { "status", 500 }, { "body", long_body } },
            "[error] Box assistant request failed (500): " + std::string(499, 'a') },
        { "a redirect is not followed",
            { { "status", 302 }, { "headers", Json::array({ Json::array({ "Location", "http://127.0.0.1:9/x" }) }) },
                { "body", "" } },
            "[error] Box assistant request failed (302): " },
        { "a stream without finish keeps its partial text", stream(partial),
            "[error] Box assistant error: Cloud stream ended before completion\nPartial response (task "
            "incomplete):\nHello" },
        { "an empty stream", stream({}), "[error] Box assistant error: Cloud stream ended before completion\n" },
        { "an abort outranks the missing finish", stream({ chunk(R"({"type":"abort"})") }),
            "[error] Box assistant error: Cloud generation aborted\n" },
        { "an error chunk without a text", stream({ chunk(R"({"type":"error"})"), chunk(R"({"type":"finish"})") }),
            "[error] Box assistant error: \n" },
        { "the first error stays",
            stream(
                { chunk(R"({"type":"error","errorText":"first"})"), chunk(R"({"type":"error","errorText":"second"})"),
                    chunk(R"({"type":"finish","finishReason":"length"})") }),
            "[error] Box assistant error: first\n" },
        { "a finish for another reason", stream(text_reply("Hi", R"({"type":"finish","finishReason":"length"})")),
            "[error] Box assistant error: Cloud generation ended with length\nPartial response (task "
            "incomplete):\nHi" },
        { "a finish reason that is not a text is no error",
            stream(text_reply("Hi", R"({"type":"finish","finishReason":7})")), "Hi" },
        { "DONE is skipped", stream({ chunk(R"({"type":"finish"})"), "data: [DONE]\n\n" }),
            "(the cloud assistant returned no text)" },
        { "a chunk that is not an object ends the stream", stream({ "data: [1]\n\n", chunk(R"({"type":"finish"})") }),
            "[error] Box assistant error: Invalid UI message chunk\n" },
        { "a refused chunk ends the stream with the reducer's text",
            stream({ chunk(R"({"type":"Text-delta"})"), chunk(R"({"type":"finish"})") }),
            "[error] Box assistant error: Invalid UI message chunk type: Text-delta\n" },
        { "an interim output does not complete a call",
            stream({ chunk(R"({"type":"tool-input-available","toolCallId":"c","toolName":"search"})"),
                chunk(R"({"type":"tool-output-available","toolCallId":"c","output":{},"preliminary":true})"),
                chunk(R"({"type":"finish"})") }),
            "[error] search: execution did not complete.\n(the cloud assistant returned no text)" },
        { "a final output completes it",
            stream({ chunk(R"({"type":"tool-input-available","toolCallId":"c","toolName":"search"})"),
                chunk(R"({"type":"tool-output-available","toolCallId":"c","output":{},"preliminary":false})"),
                chunk(R"({"type":"finish"})") }),
            "[cloud tools completed: search]\n(the cloud assistant returned no text)" },
    };
    for (auto const& test : cases) {
        server->script(test.reply);
        EXPECT_EQ(run(), test.expected) << test.name;
    }
}

TEST_F(AssistantRequestTest, replies_and_stream_errors_give_their_result_texts) { expect_reply_texts(); }

TEST_F(AssistantRequestTest, on_the_runtime_replies_and_stream_errors_give_the_same_texts) { expect_reply_texts(); }

TEST_F(AssistantRequestTest, data_that_is_not_json_ends_the_stream_with_the_parser_message)
{
    // The decoder drops one of the two blanks, so the data is " [DONE]" with a blank in front.
    // That is not the marker that gets skipped; it goes to the JSON parser, which refuses it, and
    // the finish behind it no longer counts.
    server->script({ { "send", { "data:  [DONE]\n\n", "data: {\"type\":\"finish\"}\n\n" } } });
    auto text = run();
    // Only the two ends are checked, because the middle is the parser's own wording.
    EXPECT_TRUE(text.starts_with("[error] Box assistant error: JSON parsing failed: ")) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
}

TEST_F(AssistantRequestTest, a_denied_approval_is_written_into_the_part_and_sent_again)
{
    answer(false);
    // Two replies are queued: the first asks for the approval, and the second answers the request
    // that brings the denial back.
    server->stream(approval_reply("c1", "send_mail", { { "to", "a@b" } }));
    server->stream(
        { chunk(R"({"type":"tool-output-denied","toolCallId":"c1"})"), chunk(R"({"type":"text-start","id":"t2"})"),
            chunk(R"({"type":"text-delta","id":"t2","delta":"Not sent."})"), chunk(R"({"type":"finish"})") });

    // The denial is reported even though the second stream finished normally, and the text that
    // came with it follows on its own line.
    EXPECT_EQ(run(), "[error] send_mail: Action denied; do not retry.\nNot sent.");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].action, "send_mail");
    EXPECT_EQ(asked[0].description, "Azione cloud: send_mail\n{\n  \"to\": \"a@b\"\n}");
    EXPECT_EQ(asked[0].arguments, Json::parse(R"({"to":"a@b"})"));

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    auto first = Json::parse(sent[0]);
    auto second = Json::parse(sent[1]);
    // The follow-up stays in the same chat and repeats the user's message unchanged, so the
    // message ids must not be made anew between the two requests.
    EXPECT_EQ(second["id"], first["id"]);
    ASSERT_EQ(second["messages"].size(), 2u);
    EXPECT_EQ(second["messages"][0], first["messages"][0]);
    // The answer is written into the part of the call it belongs to, whose state becomes
    // approval-responded. The reason goes along with a denial; an allowed approval carries just
    // approved and id, as the next test shows.
    std::string const answered
        = R"({"id":"m1","parts":[{"approval":{"approved":false,"id":"ap-c1",)"
          R"("reason":"The user denied this action. Do not retry it."},"input":{"to":"a@b"},)"
          R"("state":"approval-responded","toolCallId":"c1","type":"tool-send_mail"}],"role":"assistant"})";
    EXPECT_NE(sent[1].find(R"("messages":[)" + first["messages"][0].dump() + "," + answered + "]"), std::string::npos)
        << sent[1];
}

TEST_F(AssistantRequestTest, two_approvals_are_asked_in_order_and_sent_back_once)
{
    answer(true);
    auto reply = approval_reply("c1", "a", { { "n", 1 } });
    auto more = approval_reply("c2", "b", "x");
    // Takes the two middle chunks of the second reply, without its start and finish, and puts them
    // before the first reply's finish. The result is one message of six chunks that asks for two
    // calls.
    reply.insert(reply.end() - 1, more.begin() + 1, more.end() - 1);
    server->stream(reply);
    server->stream({ chunk(R"({"type":"tool-output-available","toolCallId":"c1","output":{}})"),
        chunk(R"({"type":"tool-output-available","toolCallId":"c2","output":{}})"),
        chunk(R"({"type":"text-start","id":"t"})"), chunk(R"({"type":"text-delta","id":"t","delta":"Done"})"),
        chunk(R"({"type":"finish"})") });

    // The outputs carry no preliminary mark and count as final, so both calls are listed as
    // completed.
    EXPECT_EQ(run(), "[cloud tools completed: a, b]\nDone");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].action, "a");
    EXPECT_EQ(asked[1].action, "b");
    EXPECT_EQ(asked[1].description, "Azione cloud: b\n\"x\"");
    // Arguments are handed over as an object, so an input that is a plain string is wrapped under
    // the key input. The description shows it as it came.
    EXPECT_EQ(asked[1].arguments, Json::parse(R"({"input":"x"})"));
    auto sent = bodies();
    // Both answers travel in one follow-up request; sending one for each approval would make
    // three.
    ASSERT_EQ(sent.size(), 2u);
    auto parts = Json::parse(sent[1])["messages"][1]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["approval"], Json::parse(R"({"approved":true,"id":"ap-c1"})"));
    EXPECT_EQ(parts[1]["state"], "approval-responded");
}

TEST_F(AssistantRequestTest, an_approval_without_a_way_to_ask_is_not_executed)
{
    // The context has no permission callback here. The call then ends after its first request, and
    // the text names the approval id instead of leaving the approval open without a word.
    server->stream(approval_reply("c1", "send_mail", { { "to", "a@b" } }));
    EXPECT_EQ(run(), "[error] Cloud action send_mail requires approval and was not executed. Approval ID: ap-c1.");
    EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(AssistantRequestTest, twenty_five_requests_at_most_per_call)
{
    answer(true);
    // Each request gets this same reply, which asks again, so only the limit can end the exchange.
    server->default_reply({ { "send", CloudAssistantServer::items(approval_reply("c1", "loop", Json::object())) } });
    EXPECT_EQ(run(), "[error] Cloud approval continuation limit reached. Do not repeat previously completed actions.");
    // The question from the 25th reply is still asked and answered, but its answer is not sent, so
    // there are as many questions as requests.
    EXPECT_EQ(bodies().size(), 25u);
    EXPECT_EQ(asked.size(), 25u);
}

TEST_F(AssistantRequestTest, a_token_with_a_line_feed_sends_nothing)
{
    // In an HTTP header a line feed would end the value and begin a new header line, so the
    // request has to fail before anything goes out. The message names the header but must not
    // repeat its value.
    settings->set_token("tok\nX-Injected: 1");
    auto text = run();
    EXPECT_TRUE(text.starts_with("[error] Box assistant request failed: ")) << text;
    EXPECT_NE(text.find("jwt-token"), std::string::npos) << text;
    EXPECT_EQ(text.find("Injected"), std::string::npos) << "the token leaked into the text: " << text;
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(AssistantRequestTest, a_cancelled_call_sends_nothing)
{
    std::stop_source stop;
    // The stop is requested before the call starts, so the call has to look at its token before it
    // connects, not just while it waits.
    stop.request_stop();
    context.cancel = stop.get_token();
    EXPECT_EQ(run(), "[error] Box assistant call aborted.");
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(AssistantRequestTest, silence_past_the_idle_limit_fails_the_request)
{
    // The stream opens with a valid chunk and then goes quiet with the connection still open, so
    // it is the idle limit that ends the request and not the end of the stream.
    server->script({ { "send", { Json { { "chunk", chunk(R"({"type":"start"})") } }, Json { { "pause", 3 } } } } });
    auto call = std::make_shared<BoxAssistantCall>();
    call->box_address = server->address();
    call->chat_id = "chat";
    call->conversation = { Json::parse(R"({"role":"user","parts":[]})") };
    call->idle_limit = 200ms;
    auto outcome = request(call);
    EXPECT_EQ(outcome.kind, BoxAssistantOutcome::Kind::Failed);
    EXPECT_EQ(outcome.text, "box assistant stream idle timeout");
    // The start chunk had already arrived, yet a failed stream leaves no half-built assistant
    // message behind: only the user's message is there.
    EXPECT_EQ(call->conversation.size(), 1u);
}

TEST_F(AssistantRequestTest, a_finished_stream_adds_or_replaces_the_assistant_message)
{
    // Both requests use this one object, so the second builds on the conversation the first one
    // left in it.
    auto call = std::make_shared<BoxAssistantCall>();
    call->box_address = server->address();
    call->chat_id = "chat";
    call->conversation = { Json::parse(R"({"role":"user","parts":[]})") };
    server->stream(text_reply("one"));
    EXPECT_EQ(request(call).text, "one");
    ASSERT_EQ(call->conversation.size(), 2u);
    EXPECT_EQ(call->conversation[1]["parts"][0]["text"], "one");

    // A resumed message gains the new parts and replaces its entry.
    call->continuation = call->conversation[1];
    server->stream({ chunk(R"({"type":"text-start","id":"u"})"),
        chunk(R"({"type":"text-delta","id":"u","delta":"two"})"), chunk(R"({"type":"finish"})") });
    // The texts of both parts are joined with a line feed, so the outcome covers the whole resumed
    // message and not just what the second stream brought.
    EXPECT_EQ(request(call).text, "one\ntwo");
    ASSERT_EQ(call->conversation.size(), 2u);
    EXPECT_EQ(call->conversation[1]["parts"].size(), 2u);
    // The request has used up the continuation, so a caller must set it again to resume a message
    // once more.
    EXPECT_FALSE(call->continuation.has_value());
}

TEST_F(AssistantRequestTest, cancelling_while_the_user_answers_or_the_stream_waits_aborts_the_call)
{
    std::stop_source stop;
    context.cancel = stop.get_token();
    // The stop comes before the answer, so even an approval must not lead to a follow-up request;
    // the count of one body below checks that.
    context.request_permission
        = [&](std::string const&, std::string const&, Json const&, std::function<void(bool)> answered) {
              stop.request_stop();
              answered(true);
          };
    server->stream(approval_reply("c1", "send_mail", Json::object()));
    EXPECT_EQ(run(), "[error] Box assistant call aborted.");
    EXPECT_EQ(bodies().size(), 1u);

    // A stop source cannot be reset once it was asked to stop, so the second half needs its own.
    std::stop_source second;
    context.cancel = second.get_token();
    server->script({ { "send", { Json { { "chunk", chunk(R"({"type":"start"})") } }, Json { { "pause", 5 } } } } });
    // It waits for two bodies because the first half has left one already. The tries are bounded,
    // 1000 times 10 ms or about 10 seconds, so the stop comes even if the request never does. The
    // thread is declared after the stop source, so it is joined before the source goes away.
    std::jthread canceller([&] {
        // Stops the call once the stand-in has its request, while the stream is silent.
        for (int tries = 0; tries < 1000 && bodies().size() < 2; ++tries)
            std::this_thread::sleep_for(10ms);
        second.request_stop();
    });
    EXPECT_EQ(run(), "[error] Box assistant call aborted.");
}

// The approvals are asked through an answer that comes later, from another thread.
TEST_F(AssistantRequestTest, on_the_runtime_approvals_are_answered_later_and_the_conversation_goes_again)
{
    for (bool allowed : { true, false }) {
        // The questions are cleared for each round, while the server's record keeps growing, so
        // the checks below take the last body instead of the second.
        asked.clear();
        answer_later(allowed);
        auto reply = approval_reply("c1", "a", { { "n", 1 } });
        auto more = approval_reply("c2", "b", "x");
        reply.insert(reply.end() - 1, more.begin() + 1, more.end() - 1);
        server->stream(reply);
        server->stream({ chunk(R"({"type":"text-start","id":"t"})"),
            chunk(R"({"type":"text-delta","id":"t","delta":"Done"})"), chunk(R"({"type":"finish"})") });

        // The second reply brings neither an output nor a denial for the two calls, so both stay
        // unfinished and the text is the same whether the user allowed them or not. The answer
        // itself shows only in the body that was sent.
        EXPECT_EQ(run(), "[error] a: execution did not complete.; b: execution did not complete.\nDone") << allowed;
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0].action, "a");
        EXPECT_EQ(asked[1].description, "Azione cloud: b\n\"x\"");
        auto sent = bodies();
        ASSERT_GE(sent.size(), 2u);
        auto parts = Json::parse(sent.back())["messages"][1]["parts"];
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0]["approval"]["approved"], allowed);
        EXPECT_EQ(parts[1]["approval"]["approved"], allowed);
    }
}

// Two calls wait on an appliance that never answers, on a runtime with one blocking
// thread: file work still runs at once, and the turn's stop ends both calls at once.
TEST_F(AssistantRequestTest, calls_waiting_on_a_silent_appliance_hold_no_thread_and_a_stop_ends_them_at_once)
{
    auto silent = SilentListener::start();
    ASSERT_TRUE(silent) << "no loopback port to listen on";
    // Replaced before the tools are made, because a tool is built with the settings pointer it is
    // given.
    settings = std::make_shared<BoxAssistantSettings>(BoxAssistantSettings::Values { silent->url("/api/v1"), "t", {} });
    std::stop_source stop;
    context.cancel = stop.get_token();

    std::vector<std::future<ToolOutput>> results;
    std::vector<std::shared_ptr<std::promise<ToolOutput>>> promises;
    for (int i = 0; i < 2; ++i) {
        // Shared with the callback, so the promise outlives the pass of the loop that made it.
        auto ended = std::make_shared<std::promise<ToolOutput>>();
        results.push_back(ended->get_future());
        zephrin::agent::test::start_tool(std::make_shared<BoxAssistantTool>(settings),
            std::make_shared<Json const>(Json { { "prompt", "hello" } }), runtime_context(),
            [ended](ToolOutput result) { ended->set_value(result); });
    }

    std::promise<void> file_work;
    auto asked_at = std::chrono::steady_clock::now();
    // The job does nothing, so the time measured is the wait for the only blocking thread. If one
    // of the calls held that thread, the job could not start.
    runtime->run_blocking([] {}, runtime->make_sequence(), [&file_work] { file_work.set_value(); });
    ASSERT_EQ(file_work.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 1s);
    // A wait of zero seconds only looks at the state. Both calls must still be open here, or the
    // check on the blocking thread would have proved nothing.
    for (auto& result : results)
        EXPECT_NE(result.wait_for(0s), std::future_status::ready);

    auto stopped = std::chrono::steady_clock::now();
    // Both contexts hold a token of the same source, so one request reaches both calls.
    stop.request_stop();
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(zephrin::agent::test::model_view(result.get()), "[error] Box assistant call aborted.");
    }
    // The clock was read once, before the stop, so the two seconds cover both calls together.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
}
