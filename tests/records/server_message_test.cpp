/*
 * Pins the exact text of messages sent by the server, the events nested in them and the privacy
 * summary. Tables pair a built message with its expected string, and two small helpers serialize
 * the message, one of them wrapping an event in a session envelope first. Because whole strings
 * are compared, member order, spacing and the presence of optional members all count. The last
 * test sends messages through a text sink and checks what reaches its callback and what the
 * callback's answer does to the result.
 */
#include "records/server_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace zephrin;
using namespace zephrin::records;

namespace {

std::string text(ServerMessage const& message) { return MUST(serialize_server_message(message)); }

// Every event travels in an envelope for session "s". The expected text must repeat that envelope,
// which the loop of the event test adds around each entry.
std::string event_text(AgentEvent event) { return text(server::Event { "s", std::move(event) }); }

// Sets only what differs from the defaults. The remaining members, such as an empty host list and
// a false usesNetwork, show up in impact_text, so the two must be changed together.
PermissionImpact sample_impact()
{
    PermissionImpact impact;
    impact.category = ImpactCategory::Command;
    impact.risk = RiskLevel::High;
    impact.cwd = "/w";
    impact.targets = { "a.txt" };
    impact.command = "rm a.txt";
    impact.changes_files = true;
    impact.destructive = true;
    impact.can_grant_session = true;
    return impact;
}

} // namespace

TEST(ServerMessages, each_kind_is_written_compactly_with_type_first_and_absent_optionals_left_out)
{
    // The pair shows both sides of the optional members: bare writes neither title nor updatedAt,
    // full writes both, placed between model and running. Values such as false and 0 are not
    // optional and are written even in bare.
    SessionSummary bare { "s1", "/w", "m", std::nullopt, std::nullopt, false, 0 };
    SessionSummary full { "s2", "/w", "m", "T", "2026-01-01T00:00:00.000Z", true, 2 };
    PermissionRequest request { "perm_1", "bash", "run it", sample_impact(), std::nullopt, std::nullopt };
    // Shared by the two cases that carry sample_impact(): once nested in the permissions list of
    // an opened session, once in a single permission request. The adjacent raw literals join into
    // one line without spaces.
    std::string const impact_text = R"({"category":"command","risk":"high","cwd":"/w","targets":["a.txt"],)"
                                    R"("command":"rm a.txt","networkHosts":[],"changesFiles":true,"usesNetwork":false,)"
                                    R"("dataLeavesDevice":false,"reversible":false,"destructive":true,)"
                                    R"("requiresElevation":false,"canGrantSession":true,"canGrantPermanent":false})";
    // Only the content is set. The expected "role":"user" therefore also pins the default role of
    // a message.
    ChatMessage hello;
    hello.content = "hi";

    struct Case {
        ServerMessage message;
        // An owning string, because two expected texts are put together with impact_text at run
        // time. A view would be left pointing at a destroyed temporary.
        std::string expected;
    };
    // What decides whether an optional is written is its presence, not its content. An undo path
    // of "" gives "path":"" while nullopt gives no key, and an empty PartialReply is still written
    // with two empty strings. A permission request stands as an object in the list of an opened
    // session, but in a message of its own its members lie beside sessionId. The case with a
    // default PermissionImpact pins its starting values, category "other" and risk "low".
    Case const cases[] = {
        { server::Ready { 4, "m", "/w", {} },
            R"({"type":"ready","protocolVersion":4,"model":"m","cwd":"/w","sessions":[]})" },
        { server::Ready { 4, "m", "/w", { bare, full } },
            R"({"type":"ready","protocolVersion":4,"model":"m","cwd":"/w","sessions":[)"
            R"({"sessionId":"s1","cwd":"/w","model":"m","running":false,"waiting":0},)"
            R"({"sessionId":"s2","cwd":"/w","model":"m","title":"T","updatedAt":"2026-01-01T00:00:00.000Z","running":true,"waiting":2}]})" },
        { server::SessionOpened { std::nullopt, "s1", "/w", "m", PermissionMode::Edits, std::nullopt, { hello }, false,
              std::nullopt, {}, true },
            R"({"type":"session_opened","sessionId":"s1","cwd":"/w","model":"m","permissionMode":"edits",)"
            R"("messages":[{"role":"user","content":"hi"}],"running":false,"permissions":[],"canUndo":true})" },
        { server::SessionOpened {
              "r1", "s1", "/w", "m", PermissionMode::Ask, "T", {}, true, PartialReply {}, { request }, false },
            R"({"type":"session_opened","requestId":"r1","sessionId":"s1","cwd":"/w","model":"m","permissionMode":"ask",)"
            R"("title":"T","messages":[],"running":true,"partial":{"reasoning":"","text":""},"permissions":[)"
            R"({"id":"perm_1","tool":"bash","description":"run it","impact":)"
                + impact_text + R"(}],"canUndo":false})" },
        { server::SessionState { bare },
            R"({"type":"session_state","session":{"sessionId":"s1","cwd":"/w","model":"m","running":false,"waiting":0}})" },
        { server::SessionClosed { "s1" }, R"({"type":"session_closed","sessionId":"s1"})" },
        { server::PermissionRequested { "s1", request },
            R"({"type":"permission_request","sessionId":"s1","id":"perm_1","tool":"bash","description":"run it","impact":)"
                + impact_text + "}" },
        { server::PermissionRequested { "s1", { "perm_2", "t", "d", PermissionImpact {}, "scope", "forever" } },
            R"({"type":"permission_request","sessionId":"s1","id":"perm_2","tool":"t","description":"d","impact":)"
            R"({"category":"other","risk":"low","cwd":"","targets":[],"networkHosts":[],"changesFiles":false,)"
            R"("usesNetwork":false,"dataLeavesDevice":false,"reversible":false,"destructive":false,)"
            R"("requiresElevation":false,"canGrantSession":false,"canGrantPermanent":false},)"
            R"("sessionScope":"scope","persistentScope":"forever"})" },
        { server::PermissionClosed { "s1", "perm_1" },
            R"({"type":"permission_closed","sessionId":"s1","id":"perm_1"})" },
        { server::PermissionModeChanged { "s1", PermissionMode::Auto },
            R"({"type":"permission_mode","sessionId":"s1","mode":"auto"})" },
        { server::Model { "s1", "m2", std::nullopt }, R"({"type":"model","sessionId":"s1","model":"m2"})" },
        { server::Model { "s1", "m", "busy" }, R"({"type":"model","sessionId":"s1","model":"m","error":"busy"})" },
        { server::PermissionsRevoked { "s1", 3, PermissionMode::Ask },
            R"({"type":"permissions_revoked","sessionId":"s1","revoked":3,"mode":"ask"})" },
        { server::UndoState { "s1", true }, R"({"type":"undo_state","sessionId":"s1","available":true})" },
        { server::UndoResult { "s1", false, std::nullopt, "nothing", false },
            R"({"type":"undo_result","sessionId":"s1","ok":false,"message":"nothing","available":false})" },
        { server::UndoResult { "s1", true, "", "ok", true },
            R"({"type":"undo_result","sessionId":"s1","ok":true,"path":"","message":"ok","available":true})" },
        { server::ErrorMessage { std::nullopt, std::nullopt, "bad" }, R"({"type":"error","message":"bad"})" },
        { server::ErrorMessage { "s1", "r1", "bad" },
            R"({"type":"error","sessionId":"s1","requestId":"r1","message":"bad"})" },
    };
    // A failure prints both strings, and as the expected one opens with its type, the entry can be
    // found without a separate case name.
    for (auto const& c : cases)
        EXPECT_EQ(text(c.message), c.expected);
}

TEST(ServerMessages, agent_events_follow_their_kind)
{
    ChatMessage reply;
    reply.role = MessageRole::Assistant;
    reply.content = "done";
    // The count appears inside the message as "usage":{"inputTokens":7}, after the content.
    reply.usage = Usage { 7 };
    struct Case {
        AgentEvent event;
        // A view is enough here, unlike in the table of the test above, since each expected text
        // is a plain literal that lives as long as the program.
        std::string_view expected;
    };
    // Two orders meet in the tool_start case: the event's own members keep a fixed order, id,
    // tool, args, label, while the free-form args come out sorted at both depths, so "z" before
    // "b" in the input is written after it. A false inside an optional is written too: TurnEnd {}
    // gives only its type, but the filled one gives "aborted":false. Negative token counts pass
    // through unchanged.
    Case const cases[] = {
        { agent_event::ReasoningDelta { "th" }, R"({"type":"reasoning_delta","text":"th"})" },
        { agent_event::TextDelta { "" }, R"({"type":"text_delta","text":""})" },
        { agent_event::ToolInputStart { 0, "c1", "bash" },
            R"({"type":"tool_input_start","index":0,"id":"c1","tool":"bash"})" },
        { agent_event::AssistantMessage { reply },
            R"({"type":"assistant_message","message":{"role":"assistant","content":"done","usage":{"inputTokens":7}}})" },
        { agent_event::ToolStart { "c1", "write", Json::parse(R"({"path":"a","content":{"z":1,"b":2}})"), "Write a" },
            R"({"type":"tool_start","id":"c1","tool":"write","args":{"content":{"b":2,"z":1},"path":"a"},"label":"Write a"})" },
        { agent_event::ToolResult { "c1", "bash", "out", false, std::nullopt },
            R"({"type":"tool_result","id":"c1","tool":"bash","result":"out","isError":false})" },
        { agent_event::ToolResult { "c1", "bash", "", true, true },
            R"({"type":"tool_result","id":"c1","tool":"bash","result":"","isError":true,"denied":true})" },
        { agent_event::CompactionStart { "k" }, R"({"type":"compaction_start","id":"k"})" },
        { agent_event::CompactionEnd { "k", true, 12, std::nullopt, std::nullopt, std::nullopt },
            R"({"type":"compaction_end","id":"k","ok":true,"summarizedMessages":12})" },
        { agent_event::CompactionEnd { "k", false, 0, "s", "e", true },
            R"({"type":"compaction_end","id":"k","ok":false,"summarizedMessages":0,"summary":"s","error":"e","aborted":true})" },
        { ContextUsage { 10, 100, 80, std::nullopt, std::nullopt },
            R"({"type":"context_usage","usedTokens":10,"contextWindow":100,"compactAtTokens":80})" },
        { ContextUsage { -1, 100, 80, ContextBreakdown { 1, 2, 3, 4, 5, 6, -7 }, CountingMethod::Estimate },
            R"({"type":"context_usage","usedTokens":-1,"contextWindow":100,"compactAtTokens":80,"breakdown":)"
            R"({"system":1,"tools":2,"summary":3,"messages":4,"reasoning":5,"reply":6,"margin":-7},"counting":"estimate"})" },
        { agent_event::TurnEnd {}, R"({"type":"turn_end"})" },
        { agent_event::TurnEnd { false, "stop", true },
            R"({"type":"turn_end","aborted":false,"finishReason":"stop","failed":true})" },
        { agent_event::ErrorMessage { "x" }, R"({"type":"error","message":"x"})" },
    };
    // Adds the envelope to the entry. An empty text delta, for example, must come out as
    // {"type":"event","sessionId":"s","event":{"type":"text_delta","text":""}}.
    for (auto const& c : cases)
        EXPECT_EQ(event_text(c.event), R"({"type":"event","sessionId":"s","event":)" + std::string(c.expected) + "}");
}

// Unlike the messages above, the summary is turned into a JSON value first and that value into
// text. Its keys are therefore sorted instead of following the order of the members.
TEST(ServerMessages, the_privacy_summary_becomes_a_value_with_sorted_keys)
{
    // Even an empty summary writes all six keys, with empty lists, zeros and false. None of them
    // is left out as an absent optional would be.
    PrivacySummary empty;
    EXPECT_EQ(json::to_text(privacy_summary_to_value(empty)),
        R"({"legacyGrantsPresent":false,"permanentGrants":[],"recentActions":[],"sessionCount":0,"storedBytes":0,"trustedFolders":[]})");
    // The order of the initializers is not that of the text: the action { "bash", "/a", "t" } is
    // tool, folder and time, yet is written as at, folder, tool. The 1 and 2 become sessionCount
    // and storedBytes.
    PrivacySummary summary { { "/a" }, 1, 2, true, { { "/a", { "read" } } }, { { "bash", "/a", "t" } } };
    EXPECT_EQ(json::to_text(privacy_summary_to_value(summary)),
        R"({"legacyGrantsPresent":true,"permanentGrants":[{"folder":"/a","tools":["read"]}],)"
        R"("recentActions":[{"at":"t","folder":"/a","tool":"bash"}],"sessionCount":1,"storedBytes":2,"trustedFolders":["/a"]})");
}

TEST(ServerMessages, the_json_text_sink_delivers_text_and_reports_a_refusing_channel)
{
    // Declared before the sink because the callback holds a reference to it and must not outlive
    // it.
    std::vector<std::string> delivered;
    // The callback receives its own string and may move it away. Its bool answer is what send()
    // hands back.
    JsonTextSink sink([&](std::string text) {
        delivered.push_back(std::move(text));
        return true;
    });
    ServerMessage message = server::SessionClosed { "s1" };
    EXPECT_TRUE(sink.send(message));
    // Sending the same message again must deliver the same text, which shows that the first send
    // did not consume the message.
    EXPECT_TRUE(sink.send(message));
    EXPECT_EQ(delivered,
        (std::vector<std::string> {
            R"({"type":"session_closed","sessionId":"s1"})", R"({"type":"session_closed","sessionId":"s1"})" }));
    // A callback that answers false stands for a channel that takes no more, and send() must pass
    // that on instead of reporting success.
    JsonTextSink refusing([](std::string) { return false; });
    EXPECT_FALSE(refusing.send(message));
}
