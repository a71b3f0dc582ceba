/*
 * Runs single tool calls through run_tool_call and checks what comes out on each side: the history
 * text, the events sent, the consent query, the undo count and the redaction. A test fills a
 * ToolCallEnvironment with scripted tools and callbacks, then execute_tool_call starts a fresh
 * runtime and call_on carries the call to its end there. The JSON arguments steer the scripted
 * tool, so one row of a table picks both the path taken and the text expected. Callbacks write
 * into locals of the test, which are read once the call has returned.
 */
#include "agent/safety/shell_judgement.h"
#include "agent/turn/tool_call.h"
#include "base/text/base64.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

// A tool whose output is its "out" argument; "fail" makes it refuse the call, "ran_into"
// makes it fail with that message, and "writes" makes it a file-writing tool.
class ScriptedTool final : public FileTool {
public:
    explicit ScriptedTool(std::string name)
        : m_name(std::move(name))
    {
    }
    std::string name() const override { return m_name; }
    std::string description() const override { return "scripted"; }
    Json parameters() const override
    {
        // Only the type of "out" is fixed and nothing is required, so {"fail":true} and {} pass
        // this schema while {"out":5} does not.
        return Json::parse(R"({"type":"object","properties":{"out":{"type":"string"}}})");
    }
    bool is_read_only() const override { return true; }
    // The name given to the constructor picks the tool's kind: "bash" is treated as running
    // commands and "write_file" as writing files, while is_read_only stays true for both.
    bool runs_commands() const override { return name() == "bash"; }
    bool writes_file() const override { return name() == "write_file"; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override
    {
        // The presence of the key counts, not its value. The message carries a password so that a
        // test can see whether a label error is redacted too.
        if (arguments.contains("bad_label"))
            return make_error("label fails: password=hunter2secret");
        return arguments.value("out", std::string());
    }
    ToolOutput execute(Json const& arguments, ToolContext&) const override
    {
        // Refusal is looked at first, then failure, then success, so a call with both "fail" and
        // "out" is refused. As with the label, {"fail":false} refuses as well.
        if (arguments.contains("fail"))
            return ToolOutput::refused("it broke");
        if (arguments.contains("ran_into"))
            return ToolOutput::failure(arguments.value("ran_into", std::string()));
        return ToolOutput::success(arguments.value("out", std::string()));
    }

private:
    std::string m_name;
};

// Lets every call run.
void allow(ConsentQuery const&, std::function<void(bool)> answered) { answered(true); }

// The call is taken by value, so it lives in the coroutine's frame. The runtime and the
// environment are references and must outlive the task.
Task<std::optional<std::string>> call_on(
    test_support::TurnedRuntime& turned, records::ToolCall call, ToolCallEnvironment& env)
{
    // TurnWaits needs the sequence the coroutine runs on, which can only be asked for from inside
    // it; that is why the waits are built here and not in the caller.
    auto sequence = co_await this_sequence();
    TurnWaits waits(turned.runtime, turned.clock, *sequence);
    co_return co_await run_tool_call(call, env, waits);
}

// The call's history text, the call run to its end on a runtime the test turns.
std::string execute_tool_call(records::ToolCall call, ToolCallEnvironment& env)
{
    // Each call gets its own runtime, so nothing is left pending for the next one. A call that
    // gives no text comes back as "", which a test cannot tell from empty output.
    test_support::TurnedRuntime turned;
    return turned.run(call_on(turned, std::move(call), env)).value_or("");
}

} // namespace

TEST(ToolCall, every_failure_becomes_its_history_text)
{
    ToolList tools { std::make_shared<ScriptedTool>("probe"), std::make_shared<ScriptedTool>("bash") };
    struct Case {
        std::string name;
        std::string arguments;
        std::string history;
    };
    // The rows pin the order of the checks. Broken JSON and a non-object are reported even for the
    // unknown "nothing", so both come before the lookup; blank arguments pass these two and reach
    // "Unknown tool". The schema check needs the tool and so comes after the lookup.
    Case const cases[] = {
        { "probe", "{oops", "[error] Invalid JSON arguments for tool \"probe\"." },
        { "nothing", "{oops", "[error] Invalid JSON arguments for tool \"nothing\"." },
        { "nothing", "[1]", "[error] Invalid arguments for tool \"nothing\": arguments must be an object" },
        { "probe", R"({"out":5})", "[error] Invalid arguments for tool \"probe\": arguments/out must be string" },
        { "nothing", "   ", "[error] Unknown tool \"nothing\"." },
        { "probe", R"({"fail":true})", "[error] it broke" },
        { "probe", R"({"out":"[error] no such thing"})", "[error] no such thing" },
        { "probe", R"({"out":"fine"})", "fine" },
        { "bash", R"({"out":"x","command":"sudo rm -rf /"})", "[blocked] " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + " " + c.arguments);
        std::string cwd = "/work";
        std::vector<records::AgentEvent> events;
        EventSender send = [&](records::AgentEvent event) { events.push_back(std::move(event)); };
        ToolCallEnvironment env { tools, "/work", cwd, {}, send, allow, {}, {}, {}, {} };
        auto history = execute_tool_call({ "id1", c.name, c.arguments }, env);
        // Only the start is compared, so the "[blocked] " row holds whatever reason follows the
        // mark.
        EXPECT_TRUE(history.starts_with(c.history)) << history;
        ASSERT_EQ(events.size(), 2u) << "always a start, then a result";
        // These are positions in the AgentEvent variant, 4 for the start and 5 for the result; an
        // alternative put in before them shifts both numbers.
        EXPECT_EQ(events[0].index(), 4u);
        EXPECT_EQ(events[1].index(), 5u);
    }
}

// A command is judged once, before the question: the consent decision gets that
// judgement rather than reading the line again.
TEST(ToolCall, the_question_gets_the_judgement_the_command_was_blocked_by_or_not)
{
    ToolList tools { std::make_shared<ScriptedTool>("probe"), std::make_shared<ScriptedTool>("bash") };
    struct Case {
        std::string name;
        std::string arguments;
        bool judged;
        bool destructive;
    };
    // Destructive and blocked are separate answers: "rm -r build" is destructive yet still reaches
    // the question. The probe runs no commands and so brings no judgement.
    Case const cases[] = {
        { "bash", R"({"out":"x","command":"rm -r build"})", true, true },
        { "bash", R"({"out":"x","command":"ls"})", true, false },
        { "probe", R"({"out":"x"})", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string cwd = "/work";
        EventSender send = [](records::AgentEvent) {};
        // Three states are kept apart: no value means the question was never asked, a null pointer
        // that it came without a judgement, and a set pointer that a command was judged.
        std::optional<std::shared_ptr<ShellJudgement const>> seen;
        DecideConsent decide = [&](ConsentQuery const& query, std::function<void(bool)> answered) {
            seen = query.shell_judgement;
            answered(true);
        };
        ToolCallEnvironment env { tools, "/work", cwd, {}, send, decide, {}, {}, {}, {} };
        execute_tool_call({ "id1", c.name, c.arguments }, env);
        ASSERT_TRUE(seen.has_value());
        ASSERT_EQ(*seen != nullptr, c.judged);
        if (c.judged) {
            EXPECT_EQ((*seen)->destructive, c.destructive);
            EXPECT_EQ((*seen)->block, std::nullopt);
        }
    }
}

// The call's outcome decides whether it failed, whatever its text looks like: the page's
// result, the undo record and the text the model reads all follow it.
TEST(ToolCall, the_outcome_decides_a_failure_not_the_text)
{
    ToolList tools { std::make_shared<ScriptedTool>("write_file") };
    struct Case {
        char const* arguments;
        char const* history;
        char const* shown;
        bool is_error;
    };
    // A failure gets the mark put in front even when its text already has one, so "[error] twice"
    // comes out with two. A refusal differs between its readers: the history has "[error] it
    // broke", the event only "it broke". Successful output keeps its text, mark or not, and is no
    // error.
    Case const cases[] = {
        { R"({"ran_into":"disk full"})", "[error] disk full", "[error] disk full", true },
        { R"({"ran_into":"[error] twice"})", "[error] [error] twice", "[error] [error] twice", true },
        { R"({"fail":true})", "[error] it broke", "it broke", true },
        { R"({"out":"[error] is what the file says"})", "[error] is what the file says",
            "[error] is what the file says", false },
        { R"({"out":"[error]"})", "[error]", "[error]", false },
        { R"({"out":"written"})", "written", "written", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string cwd = "/work";
        std::vector<records::AgentEvent> events;
        EventSender send = [&](records::AgentEvent event) { events.push_back(std::move(event)); };
        int undo_records = 0;
        // The first callback reports no error, so the call goes on to the tool; the second counts
        // undo records, expected once for a success and not at all for a failure.
        ToolCallEnvironment env { tools, "/work", cwd, {}, send, allow, {},
            [](std::string const&, Json const&) { return ErrorOr<void>(); }, [&] { ++undo_records; }, {} };
        EXPECT_EQ(execute_tool_call({ "id1", "write_file", c.arguments }, env), c.history);
        ASSERT_EQ(events.size(), 2u);
        auto const& result = std::get<records::agent_event::ToolResult>(events.back());
        EXPECT_EQ(result.result, c.shown);
        EXPECT_EQ(result.is_error, c.is_error);
        EXPECT_EQ(undo_records, c.is_error ? 0 : 1);
    }
}

TEST(ToolCall, a_label_error_and_the_output_are_redacted)
{
    ToolList tools { std::make_shared<ScriptedTool>("probe") };
    std::string cwd = "/work";
    std::vector<records::AgentEvent> events;
    EventSender send = [&](records::AgentEvent event) { events.push_back(std::move(event)); };
    // The consent callback is left empty here. Both calls share this environment and the event
    // list, so the last event belongs to the second call.
    ToolCallEnvironment env { tools, "/work", cwd, {}, send, {}, {}, {}, {}, {} };
    auto label = execute_tool_call({ "1", "probe", R"({"bad_label":1})" }, env);
    EXPECT_EQ(label.find("hunter2secret"), std::string::npos);
    auto output = execute_tool_call({ "2", "probe", R"({"out":"export PASSWORD=hunter2secret"})" }, env);
    EXPECT_EQ(output.find("hunter2secret"), std::string::npos);
    auto const& result = std::get<records::agent_event::ToolResult>(events.back());
    EXPECT_EQ(result.result, output);
}

TEST(ToolCall, a_value_of_the_workspace_env_file_is_redacted_from_the_output_however_it_is_turned)
{
    test_support::TempDir work { "zephrin-tool-call-work" };
    test_support::TempDir home { "zephrin-tool-call-home" };
    // HOME points to an empty folder for the length of the test, so a lookup below it finds
    // nothing of the machine's own.
    test_support::ScopedEnv home_variable { "HOME", home.path.string() };
    std::string const value = "pk_live_9fQ2mZ7tLx";
    test_support::write_file_text(work.path / ".env", "STRIPE=" + value + "\n");
    ToolList tools { std::make_shared<ScriptedTool>("probe") };
    std::string cwd = work.path.string();
    std::vector<records::AgentEvent> events;
    EventSender send = [&](records::AgentEvent event) { events.push_back(std::move(event)); };
    ToolCallEnvironment env { tools, work.path.string(), cwd, {}, send, {}, {}, {}, {}, {} };
    std::string const reversed(value.rbegin(), value.rend());
    // Encoding the whole file shifts the value against base64's groups of three bytes: it starts
    // at byte 7, so its encoding here is not the text that encoding it alone gives.
    auto const whole_file = base64_encode("STRIPE=" + value + "\n");
    struct Case {
        std::string shown;
        std::string leaked;
    };
    // In the last row 12 characters stand for 9 bytes, so substr(12, 16) covers bytes 9 to 20 of
    // the file. The value fills bytes 7 to 24, so that piece is made of the value alone.
    Case const cases[] = { { value, value }, { reversed, reversed }, { base64_encode(value), base64_encode(value) },
        // The file's first bytes and its line feed are no secret and stay around the mark.
        { whole_file, whole_file.substr(12, 16) } };
    int id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shown);
        // dump() escapes the line feeds, which the call's own parsing turns back, so the secret
        // stands on a line of its own between harmless ones.
        auto arguments = Json { { "out", "line one\n" + c.shown + "\nline three" } }.dump();
        auto output = execute_tool_call({ std::to_string(++id), "probe", arguments }, env);
        EXPECT_NE(output.find("line one\n"), std::string::npos);
        EXPECT_NE(output.find("[REDACTED BY TAVO]"), std::string::npos) << output;
        EXPECT_EQ(output.find(c.leaked), std::string::npos) << output;
        // The event must carry the same redacted text as the history, or the value would still
        // show on the page.
        EXPECT_EQ(std::get<records::agent_event::ToolResult>(events.back()).result, output);
    }
}
