/*
 * Pins how a stream of UI message chunks is folded into one JSON message. Most tests hand a table
 * of chunk sequences to run(), which applies them in order to a new state and compares the
 * resulting parts and the refusal, if one is expected. Order matters: deltas find their part by id
 * and need an earlier start chunk. The state knows more than the message shows, such as which text
 * parts are still open and the input text gathered for a tool call. The last two tests drive the
 * reducer directly, because they look at metadata, the message id and a resumed message.
 */
#include "agent/tools/ui_message_reducer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

// One chunk sequence with its outcome. A row that expects a refusal still gives the parts, which
// are then those built by the chunks before the refused one.
struct Case {
    char const* name;
    // One JSON chunk per entry, applied in order; the last one may be refused.
    std::vector<char const*> chunks;
    // The parts array after the last chunk.
    char const* parts;
    // The refusal of the last chunk, or empty when every chunk is taken.
    char const* error = "";
};

// Applies the chunks; a refused chunk must be the last and must leave the state unchanged.
void run(Case const& test)
{
    SCOPED_TRACE(test.name);
    // A new state for each row, since open parts and gathered tool input would otherwise carry
    // over from the row before.
    auto state = new_ui_message_stream_state();
    std::string refusal;
    for (size_t i = 0; i < test.chunks.size(); ++i) {
        // Copied before every chunk, because the chunk is applied in place and nobody knows yet
        // whether it will be refused.
        auto before = state.message;
        auto applied = apply_ui_message_chunk(state, Json::parse(test.chunks[i]));
        if (!applied) {
            refusal = applied.error().message;
            // With four chunks, a refusal at index 3 gives 4 and matches; one at index 1 gives 2
            // and is reported together with the chunk.
            EXPECT_EQ(i + 1, test.chunks.size()) << "refused early: " << test.chunks[i] << ": " << refusal;
            EXPECT_EQ(state.message, before) << "a refused chunk changed the message";
            break;
        }
    }
    // Works in both directions: an unexpected refusal fails here, and so does a last chunk that
    // was taken although the row expects a refusal.
    EXPECT_EQ(refusal, test.error);
    // Both sides are compared as JSON values, so spacing in the expected text does not matter.
    EXPECT_EQ(state.message["parts"], Json::parse(test.parts)) << state.message["parts"].dump();
}

} // namespace

TEST(UiMessageReducer, text_and_reasoning_parts_take_deltas_only_while_open)
{
    // The finished step shows that "state" does not tell whether a part is open: the part still
    // reads "streaming", yet its next delta is refused. A missing id and the number 5 both count
    // as the empty id, so "a" and "b" end up in one text "ab". After a second start with the same
    // id the first part stays behind, empty and streaming, and "x" goes to the second. Metadata
    // that came with a reasoning delta survives an end chunk that brings none.
    Case const cases[] = {
        { "Hello is assembled and closed",
            { R"({"type":"text-start","id":"t"})", R"({"type":"text-delta","id":"t","delta":"Hel"})",
                R"({"type":"text-delta","id":"t","delta":"lo"})", R"({"type":"text-end","id":"t"})" },
            R"([{"state":"done","text":"Hello","type":"text"}])" },
        { "a delta after the end fails",
            { R"({"type":"text-start","id":"t"})", R"({"type":"text-delta","id":"t","delta":"Hel"})",
                R"({"type":"text-end","id":"t"})", R"({"type":"text-delta","id":"t","delta":"x"})" },
            R"([{"state":"done","text":"Hel","type":"text"}])",
            "Received text-delta for missing text part with ID \"t\"." },
        { "a delta before any start fails", { R"({"type":"text-delta","id":"x","delta":"a"})" }, "[]",
            "Received text-delta for missing text part with ID \"x\"." },
        { "an end of a reasoning part never opened fails", { R"({"type":"reasoning-end","id":"r"})" }, "[]",
            "Received reasoning-end for missing reasoning part with ID \"r\"." },
        { "a finished step closes its parts, which stay streaming",
            { R"({"type":"text-start","id":"a"})", R"({"type":"finish-step"})",
                R"({"type":"text-delta","id":"a","delta":"late"})" },
            R"([{"state":"streaming","text":"","type":"text"}])",
            "Received text-delta for missing text part with ID \"a\"." },
        { "parts without an id share the empty id",
            { R"({"type":"text-start"})", R"({"type":"text-delta","delta":"a"})",
                R"({"type":"text-delta","id":5,"delta":"b"})" },
            R"([{"state":"streaming","text":"ab","type":"text"}])" },
        { "a second start with the same id takes the later deltas",
            { R"({"type":"text-start","id":"t"})", R"({"type":"text-start","id":"t"})",
                R"({"type":"text-delta","id":"t","delta":"x"})" },
            R"([{"state":"streaming","text":"","type":"text"},{"state":"streaming","text":"x","type":"text"}])" },
        { "reasoning keeps its provider metadata; null adds none",
            { R"({"type":"reasoning-start","id":"r","providerMetadata":null})",
                R"({"type":"reasoning-delta","id":"r","delta":"why","providerMetadata":{"p":1}})",
                R"({"type":"reasoning-end","id":"r"})" },
            R"([{"providerMetadata":{"p":1},"state":"done","text":"why","type":"reasoning"}])" },
    };
    for (auto const& test : cases)
        run(test);
}

TEST(UiMessageReducer, chunk_types_are_compared_exactly)
{
    // A missing type and a type that is a number are both reported as an empty name, so those
    // messages end right after the colon. In the last row the "start-step" chunk turns into a part
    // of type "step-start", and the source loses its null title and the unknown member "other".
    Case const cases[] = {
        { "a type in other letter case", { R"({"type":"Text-delta","id":"t"})" }, "[]",
            "Invalid UI message chunk type: Text-delta" },
        { "no type", { R"({"id":"t"})" }, "[]", "Invalid UI message chunk type: " },
        { "a type that is no text", { R"({"type":5})" }, "[]", "Invalid UI message chunk type: " },
        { "an unknown type", { R"({"type":"tool-call"})" }, "[]", "Invalid UI message chunk type: tool-call" },
        { "abort and error change nothing", { R"({"type":"abort"})", R"({"type":"error","errorText":"x"})" }, "[]" },
        { "steps, sources and files become parts",
            { R"({"type":"start-step"})",
                R"({"type":"source-url","sourceId":"s","url":"https://x","title":null,"other":1})",
                R"({"type":"file","mediaType":"image/png","url":"data:"})" },
            R"([{"type":"step-start"},{"sourceId":"s","type":"source-url","url":"https://x"},)"
            R"({"mediaType":"image/png","type":"file","url":"data:"}])" },
    };
    for (auto const& test : cases)
        run(test);
}

// A static call puts its tool name into the part type, as in "tool-search", while a dynamic one
// has the type "dynamic-tool" and a separate toolName. Output, approval and denial chunks carry
// just the call id, so the part must already exist.
TEST(UiMessageReducer, tool_calls_follow_their_chunks)
{
    // In the first row the pieces join to {"q": "x"} plus trailing white space, which parses and
    // becomes the input. In the second the closing brace is missing, so the part gets no input at
    // all rather than half of one. Input chunks look for a part of their own kind as well as the
    // id, which is why a static update of a dynamic call adds a part. A failed input is stored as
    // rawInput: an output error keeps it and replaces "e1" by "e2", while a successful output
    // removes both rawInput and errorText.
    Case const cases[] = {
        { "input pieces parse once the text is complete",
            { R"({"type":"tool-input-start","toolCallId":"c","toolName":"search","title":"Find"})",
                R"({"type":"tool-input-delta","toolCallId":"c","inputTextDelta":"{\"q\": "})",
                R"({"type":"tool-input-delta","toolCallId":"c","inputTextDelta":"\"x\"} \n"})" },
            R"([{"input":{"q":"x"},"state":"input-streaming","title":"Find","toolCallId":"c","type":"tool-search"}])" },
        { "an unfinished input is left out",
            { R"({"type":"tool-input-start","toolCallId":"c","toolName":"search"})",
                R"({"type":"tool-input-delta","toolCallId":"c","inputTextDelta":"{\"q\": \"x\""})" },
            R"([{"state":"input-streaming","toolCallId":"c","type":"tool-search"}])" },
        { "a delta for a call never started fails",
            { R"({"type":"tool-input-delta","toolCallId":"q","inputTextDelta":"{}"})" }, "[]",
            "Received tool-input-delta for missing tool call with ID \"q\"." },
        { "a dynamic call keeps its name in toolName",
            { R"({"type":"tool-input-start","toolCallId":"c","toolName":"n","dynamic":true})",
                R"({"type":"tool-input-available","toolCallId":"c","toolName":"n","dynamic":true,"input":{}})" },
            R"([{"input":{},"state":"input-available","toolCallId":"c","toolName":"n","type":"dynamic-tool"}])" },
        { "a static update of a dynamic call adds a second part",
            { R"({"type":"tool-input-start","toolCallId":"c","toolName":"n","dynamic":true})",
                R"({"type":"tool-input-available","toolCallId":"c","toolName":"n","input":1})" },
            R"([{"state":"input-streaming","toolCallId":"c","toolName":"n","type":"dynamic-tool"},)"
            R"({"input":1,"state":"input-available","toolCallId":"c","type":"tool-n"}])" },
        { "an output for an unknown call fails and changes nothing",
            { R"({"type":"tool-input-available","toolCallId":"c","toolName":"n"})",
                R"({"type":"tool-output-available","toolCallId":"zz","output":1})" },
            R"([{"state":"input-available","toolCallId":"c","type":"tool-n"}])",
            "No tool invocation found for tool call ID \"zz\"." },
        { "an output error keeps the raw input of a static call",
            { R"({"type":"tool-input-error","toolCallId":"c","toolName":"n","input":"bad","errorText":"e1"})",
                R"({"type":"tool-output-error","toolCallId":"c","errorText":"e2"})" },
            R"([{"errorText":"e2","rawInput":"bad","state":"output-error","toolCallId":"c","type":"tool-n"}])" },
        { "an output removes the raw input and the error of a static call",
            { R"({"type":"tool-input-error","toolCallId":"c","toolName":"n","input":"bad","errorText":"e1"})",
                R"({"type":"tool-output-available","toolCallId":"c","output":{"ok":1},"preliminary":true})" },
            R"([{"output":{"ok":1},"preliminary":true,"state":"output-available","toolCallId":"c","type":"tool-n"}])" },
        { "an approval request names its approval and keeps the rest",
            { R"({"type":"tool-input-available","toolCallId":"c","toolName":"send","input":{"to":"a"}})",
                R"({"type":"tool-approval-request","toolCallId":"c","approvalId":"ap1"})" },
            R"([{"approval":{"id":"ap1"},"input":{"to":"a"},"state":"approval-requested","toolCallId":"c","type":"tool-send"}])" },
        { "a denial changes only the state",
            { R"({"type":"tool-input-available","toolCallId":"c","toolName":"send","dynamic":true})",
                R"({"type":"tool-output-denied","toolCallId":"c"})" },
            R"([{"state":"output-denied","toolCallId":"c","toolName":"send","type":"dynamic-tool"}])" },
    };
    for (auto const& test : cases)
        run(test);
}

// A data chunk updates an earlier part only if type and id both match; otherwise it is appended.
TEST(UiMessageReducer, data_parts_are_kept_whole_and_updated_by_id)
{
    // An update touches the data alone, so "extra" from the first chunk stays, and an update
    // without data takes the old data away. A null id matches nothing, not even another null. With
    // the ids 1, 1.0 and 1 the third chunk goes back to the first part, giving it 3, while the
    // float part keeps 2.
    Case const cases[] = {
        { "transient data is not kept", { R"({"type":"data-x","data":1,"transient":true})" }, "[]" },
        { "the same type and id update one part",
            { R"({"type":"data-x","id":"d","data":1,"extra":true})", R"({"type":"data-x","id":"d","data":2})" },
            R"([{"data":2,"extra":true,"id":"d","type":"data-x"}])" },
        { "a later chunk without data removes it",
            { R"({"type":"data-x","id":"d","data":1})", R"({"type":"data-x","id":"d"})" },
            R"([{"id":"d","type":"data-x"}])" },
        { "a null id always appends",
            { R"({"type":"data-x","id":null,"data":1})", R"({"type":"data-x","id":null,"data":2})" },
            R"([{"data":1,"id":null,"type":"data-x"},{"data":2,"id":null,"type":"data-x"}])" },
        { "an integer id never matches a float one",
            { R"({"type":"data-x","id":1,"data":1})", R"({"type":"data-x","id":1.0,"data":2})",
                R"({"type":"data-x","id":1,"data":3})" },
            R"([{"data":3,"id":1,"type":"data-x"},{"data":2,"id":1.0,"type":"data-x"}])" },
        { "another type with the same id is another part",
            { R"({"type":"data-x","id":"d","data":1})", R"({"type":"data-y","id":"d","data":2})" },
            R"([{"data":1,"id":"d","type":"data-x"},{"data":2,"id":"d","type":"data-y"}])" },
    };
    for (auto const& test : cases)
        run(test);
}

TEST(UiMessageReducer, metadata_merges_objects_and_replaces_anything_else)
{
    // Holds bare metadata values instead of whole chunks; the loop below wraps each in a chunk.
    struct MetadataCase {
        std::vector<char const*> values;
        char const* expected;
    };
    // The merge is shallow: {"a":{"x":1}} followed by {"a":{"y":2}} leaves only y under "a". An
    // object after the plain value 5 replaces it, as there is nothing to merge into, and null
    // changes nothing.
    MetadataCase const cases[] = {
        { { R"({"a":1})", R"({"b":2})" }, R"({"a":1,"b":2})" },
        { { R"({"a":1})", R"({"b":2})", "5" }, "5" },
        { { R"({"a":1})", "5", R"({"c":3})" }, R"({"c":3})" },
        { { R"({"a":{"x":1}})", R"({"a":{"y":2}})" }, R"({"a":{"y":2}})" },
        { { R"({"a":1})", "null" }, R"({"a":1})" },
    };
    for (auto const& test : cases) {
        auto state = new_ui_message_stream_state();
        // All three chunk types can carry metadata and must treat it alike. The first value of a
        // row goes out with "start", the second with "message-metadata" and the third with
        // "finish".
        char const* kinds[] = { "start", "message-metadata", "finish" };
        for (size_t i = 0; i < test.values.size(); ++i) {
            Json chunk = { { "type", kinds[i % 3] }, { "messageMetadata", Json::parse(test.values[i]) } };
            ASSERT_TRUE(apply_ui_message_chunk(state, chunk).has_value());
        }
        EXPECT_EQ(state.message["metadata"], Json::parse(test.expected)) << test.expected;
    }
}

TEST(UiMessageReducer, the_message_id_comes_from_start_and_a_null_leaves_it)
{
    auto state = new_ui_message_stream_state();
    // A new message has an empty id and no metadata member; that member appears only once a chunk
    // brings some.
    EXPECT_EQ(state.message, Json::parse(R"({"id":"","parts":[],"role":"assistant"})"));
    // The id is stored as it comes, even an object, and the null in the next chunk does not
    // overwrite it.
    ASSERT_TRUE(apply_ui_message_chunk(state, Json::parse(R"({"type":"start","messageId":{"n":7}})")).has_value());
    ASSERT_TRUE(apply_ui_message_chunk(state, Json::parse(R"({"type":"start","messageId":null})")).has_value());
    EXPECT_EQ(state.message["id"], Json::parse(R"({"n":7})"));
    EXPECT_FALSE(state.message.contains("metadata"));

    // A resumed message gains the new parts after its own.
    auto resumed = new_ui_message_stream_state(
        Json::parse(R"({"id":"m","parts":[{"type":"text","text":" first "}],"role":"assistant"})"));
    for (auto chunk : { R"({"type":"text-start","id":"t"})", R"({"type":"text-delta","id":"t","delta":"second\n"})" })
        ASSERT_TRUE(apply_ui_message_chunk(resumed, Json::parse(chunk)).has_value());
    // Reasoning is a part of the message but adds nothing to its text, not even a line break.
    ASSERT_TRUE(apply_ui_message_chunk(resumed, Json::parse(R"({"type":"reasoning-start","id":"r"})")).has_value());
    // The text parts are joined by a line break to " first \nsecond\n" and then trimmed at both
    // ends. The space after "first" survives, which shows that the joined text is trimmed and not
    // each part.
    EXPECT_EQ(ui_message_text(resumed), "first \nsecond");
}
