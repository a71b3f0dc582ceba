/*
 * Covers tool calls that a model writes into its reply as plain text, in the <tool_call> and the
 * <function= form. The streaming side is TextToolCallFilter, which shows text up to the first
 * marker and keeps the rest until the flush. The parsing side, parse_text_tool_calls, takes a
 * complete reply and gives the text before the marker and the calls, or nothing at all.
 * find_text_tool_call_start links the two, as the filter tests use it to know where the shown text
 * must end. The parser tests share offered_tools, whose schemas decide which names are accepted
 * and how parameter values are typed.
 */
#include "agent/provider/text_tool_calls.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

// What one run of the filter gave: an entry in visible for each chunk, empty ones included, so a
// test can tell which chunk released a text, and in flushed what was held or captured at the end.
struct Pushed {
    std::vector<std::string> visible;
    std::string flushed;
};

// Uses a new filter for each run and flushes it once, after the last chunk, as at the end of a
// reply.
Pushed feed(std::vector<std::string> const& chunks)
{
    TextToolCallFilter filter;
    Pushed out;
    for (auto const& chunk : chunks)
        out.visible.push_back(text_tool_call_filter_push(filter, chunk));
    out.flushed = text_tool_call_filter_flush(filter);
    return out;
}

std::string joined(std::vector<std::string> const& chunks)
{
    std::string all;
    for (auto const& chunk : chunks)
        all += chunk;
    return all;
}

// Built on the first call and kept for the whole run, so the reference stays valid. The read tool
// declares one parameter for each type the parser treats specially, besides one whose type is a
// number and one without a type. The run tool declares no parameters, and the schema of note is
// not even an object.
std::vector<ToolSchema> const& offered_tools()
{
    static std::vector<ToolSchema> const tools = {
        { "read", Json::parse(R"({"type":"object","properties":{
            "path":{"type":"string"}, "limit":{"type":"integer"}, "scale":{"type":"number"},
            "flag":{"type":"boolean"}, "options":{"type":"object"}, "items":{"type":"array"},
            "odd":{"type":7}, "bare":{}}})") },
        { "run", Json::parse(R"({"type":"object"})") },
        { "note", Json("not a schema") },
    };
    return tools;
}

// A parsed call without its id, which is new for each call and could not be written into a table
// of expected results.
struct Call {
    std::string name;
    std::string arguments;
    bool operator==(Call const&) const = default;
};

// GoogleTest prints calls through this when a comparison fails.
std::ostream& operator<<(std::ostream& out, Call const& call) { return out << call.name << " " << call.arguments; }

// Keeps a failed parse (nullopt) apart from an empty list of calls, and leaves out the ids and the
// content.
std::optional<std::vector<Call>> calls_of(std::optional<TextToolCalls> const& result)
{
    if (!result)
        return std::nullopt;
    std::vector<Call> calls;
    for (auto const& call : result->calls)
        calls.push_back({ call.name, call.arguments });
    return calls;
}

// One function block for the read tool with a single parameter.
std::string read_with(std::string const& parameter, std::string const& raw)
{
    // Both texts are put in as they are, so a raw value must not contain a closing tag of its own.
    return "<function=read><parameter=" + parameter + ">" + raw + "</parameter></function>";
}

} // namespace

TEST(TextToolCallFilter, shows_text_before_a_marker_and_holds_what_may_begin_one)
{
    struct Case {
        char const* name;
        std::vector<std::string> chunks;
        std::vector<std::string> visible;
        std::string flushed;
    };
    // In the first case "Hello " is shown at once and "<to" is held; the next chunk completes the
    // marker, so from there on everything is captured and comes out only with the flush. If the
    // next chunk does not continue the marker, the held part is shown before it, as "<" and "b c"
    // become "<b c". A beginning that is still open when the reply ends is not lost either,
    // because the flush returns it.
    Case const cases[] = {
        { "marker split after <to", { "Hello <to", "ol_call>{\"name\":\"x\"}" }, { "Hello ", "" },
            "<tool_call>{\"name\":\"x\"}" },
        { "a held beginning that never becomes a marker is shown by the flush", { "abc <functio" }, { "abc " },
            "<functio" },
        { "a held beginning that goes on as text is shown with the next piece", { "a<", "b c" }, { "a", "<b c" }, "" },
        { "the longest beginning of <tool_call> is held", { "x<tool_call", "!" }, { "x", "<tool_call!" }, "" },
        { "the longest beginning of <function= is held", { "x<function", " y" }, { "x", "<function y" }, "" },
        { "everything after a marker is captured", { "Use <function=read>", "<parameter=path>a", " and more" },
            { "Use ", "", "" }, "<function=read><parameter=path>a and more" },
        { "the earlier of the two markers counts", { "a<function=f> b <tool_call>" }, { "a" },
            "<function=f> b <tool_call>" },
        { "markers are case-sensitive", { "<TOOL_CALL> <Function=x>" }, { "<TOOL_CALL> <Function=x>" }, "" },
        { "a pending tail alone is shown by the flush", { "<tool" }, { "" }, "<tool" },
        { "an empty piece shows nothing new", { "ab<", "" }, { "ab", "" }, "<" },
        { "text after a full closing tag is not a marker", { "</tool_call> done" }, { "</tool_call> done" }, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = feed(c.chunks);
        EXPECT_EQ(out.visible, c.visible);
        EXPECT_EQ(out.flushed, c.flushed);
    }
}

TEST(TextToolCallFilter, every_way_of_cutting_a_reply_shows_the_text_before_the_marker_and_loses_nothing)
{
    // Two texts have a complete marker followed by more, one has only false beginnings and ends in
    // one, and the last puts characters of several bytes before its marker.
    std::string const texts[] = {
        "Let me look. <tool_call>{\"name\":\"read\"}</tool_call>",
        "Calling <function=run></function> now",
        "a <tool_cal and <function but no marker <",
        "ünïcödé 😀 <tool_call>",
    };
    for (auto const& text : texts) {
        // The search over the uncut text says where the shown part must end, however the chunks
        // are cut.
        auto marker = find_text_tool_call_start(text);
        auto check = [&](Pushed const& out) {
            // Nothing may be lost, doubled or reordered between the shown and the flushed part.
            EXPECT_EQ(joined(out.visible) + out.flushed, text);
            // With a marker, the shown text ends exactly before it. Without one, at most 10 bytes
            // may remain held, the length of "<tool_call", which is the longest beginning that is
            // not yet a marker.
            if (marker)
                EXPECT_EQ(joined(out.visible), text.substr(0, *marker));
            else
                EXPECT_LE(out.flushed.size(), 10u);
        };
        // Both ends are included, so the first or the second chunk is empty once. Cuts also fall
        // inside characters of several bytes, which must be put together again unharmed.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(text + " cut at " + std::to_string(cut));
            check(feed({ text.substr(0, cut), text.substr(cut) }));
        }
        SCOPED_TRACE(text + " byte by byte");
        std::vector<std::string> bytes;
        for (char byte : text)
            bytes.emplace_back(1, byte);
        check(feed(bytes));
    }
}

TEST(TextToolCallFilter, a_long_reply_in_small_pieces_comes_through_whole)
{
    TextToolCallFilter filter;
    // Contains a lone "<" and a broken-off "<functio", so the filter has to hold and release text
    // again and again.
    std::string piece = "some text < and <functio more text ";
    std::string shown;
    // At 35 bytes a piece this makes about a megabyte before the marker, and the same again after
    // it. Work that grew with all the text seen so far would slow each push down.
    for (int i = 0; i < 30000; ++i)
        shown += text_tool_call_filter_push(filter, piece);
    shown += text_tool_call_filter_push(filter, "<tool_call>");
    for (int i = 0; i < 30000; ++i)
        shown += text_tool_call_filter_push(filter, piece);
    // Only the pieces before the marker are expected; those after it must not show.
    std::string expected;
    for (int i = 0; i < 30000; ++i)
        expected += piece;
    EXPECT_EQ(shown, expected);
    // The marker itself is captured too, and its length is the 11.
    EXPECT_EQ(filter.captured.size(), 11 + 30000 * piece.size());
    EXPECT_TRUE(filter.pending.empty());
}

TEST(TextToolCalls, find_gives_the_earliest_marker)
{
    EXPECT_EQ(find_text_tool_call_start("ab <function=x> <tool_call>"), 3u);
    EXPECT_EQ(find_text_tool_call_start("<tool_call><function=x>"), 0u);
    // A marker without its last character does not count here, although the filter would hold it
    // back.
    EXPECT_EQ(find_text_tool_call_start("<tool_call"), std::nullopt);
    EXPECT_EQ(find_text_tool_call_start(""), std::nullopt);
}

TEST(TextToolCalls, a_json_block_gives_a_call_and_the_text_before_it_untouched)
{
    // Only blanks follow the closing tag. They are accepted but do not become part of the content,
    // whereas the blank and the line break before the block stay.
    auto result = parse_text_tool_calls(
        "Sure \n<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"src\",\"limit\":5}}</tool_call>\n  ",
        offered_tools());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "Sure \n");
    ASSERT_EQ(result->calls.size(), 1u);
    EXPECT_EQ(result->calls[0].name, "read");
    // The members come out sorted, so limit precedes path although it was written second.
    EXPECT_EQ(result->calls[0].arguments, R"({"limit":5,"path":"src"})");
    EXPECT_TRUE(result->calls[0].id.starts_with("call_"));
    // The prefix call_ has 5 characters, and 36 more follow it.
    EXPECT_EQ(result->calls[0].id.size(), 5u + 36u);
}

TEST(TextToolCalls, every_call_gets_its_own_id)
{
    std::string text;
    for (int i = 0; i < 5; ++i)
        text += "<function=run></function>";
    auto result = parse_text_tool_calls(text, offered_tools());
    ASSERT_TRUE(result);
    // A set drops duplicates, so its size is 5 only if all the ids differ.
    std::set<std::string> ids;
    for (auto const& call : result->calls)
        ids.insert(call.id);
    EXPECT_EQ(ids.size(), 5u);
}

// The parse is all or nothing: a single bad block, or a word between or after the blocks, discards
// the good calls as well. Blanks between blocks are allowed, and the two forms may be mixed in one
// reply.
TEST(TextToolCalls, blocks_become_calls_in_order_or_the_whole_parse_fails)
{
    using Calls = std::optional<std::vector<Call>>;
    struct Case {
        char const* name;
        std::string text;
        // Holds nullopt where the whole parse must fail; a call without arguments is expected as
        // {} and not as an empty text.
        Calls expected;
    };
    // In the JSON form, arguments may be an object or a text that holds one, and members are
    // sorted at every depth. In the function form, parameters keep the order of their first
    // appearance: path, limit, path again gives path with the second value, then limit. A closed
    // value loses one line break on each side and nothing more, so "\r\n\n  two  \n\r\n" becomes
    // "\n  two  \n", but an unclosed last value is trimmed of all outer blanks. Tool names are
    // matched exactly, without trimming or folding of case.
    Case const cases[] = {
        // JSON form.
        { "arguments as a text come out with sorted members",
            R"(<tool_call>{"name":"run","arguments":"{\"z\":1,\"a\":{\"y\":2,\"b\":3}}"}</tool_call>)",
            std::vector<Call> { { "run", R"({"a":{"b":3,"y":2},"z":1})" } } },
        { "null arguments fall back to parameters",
            R"(<tool_call>{"name":"run","arguments":null,"parameters":{"x":1}}</tool_call>)",
            std::vector<Call> { { "run", R"({"x":1})" } } },
        { "no arguments at all give an empty object", R"(<tool_call>{"name":"run","other":[1]}</tool_call>)",
            std::vector<Call> { { "run", "{}" } } },
        { "an unclosed tool_call block runs to the end", "<tool_call>\n{\"name\":\"run\"}\n",
            std::vector<Call> { { "run", "{}" } } },
        { "arguments as a number fail", R"(<tool_call>{"name":"run","arguments":5}</tool_call>)", std::nullopt },
        { "arguments as an array fail", R"(<tool_call>{"name":"run","arguments":[]}</tool_call>)", std::nullopt },
        { "arguments as a text holding no object fail", R"(<tool_call>{"name":"run","arguments":"[1]"}</tool_call>)",
            std::nullopt },
        { "arguments as a text with trailing junk fail",
            R"(<tool_call>{"name":"run","arguments":"{\"a\":1} x"}</tool_call>)", std::nullopt },
        { "a tool that is not offered fails", R"(<tool_call>{"name":"Run"}</tool_call>)", std::nullopt },
        { "a name that is no text fails", R"(<tool_call>{"name":1}</tool_call>)", std::nullopt },
        { "a block that is not an object fails", R"(<tool_call>["run"]</tool_call>)", std::nullopt },
        { "text after the JSON value fails", R"(<tool_call>{"name":"run"} {}</tool_call>)", std::nullopt },
        { "a block of broken JSON fails", R"(<tool_call>{"name":"run",</tool_call>)", std::nullopt },
        { "an empty tool_call block fails", "<tool_call></tool_call>", std::nullopt },
        { "JSON nested beyond any sane depth fails without harm",
            "<tool_call>{\"name\":\"run\",\"arguments\":" + std::string(100000, '[') + "</tool_call>", std::nullopt },

        // Function form.
        { "a value on its own line loses the line breaks around it",
            "<function=read>\n<parameter=path>\nsrc/main.cpp\n</parameter>\n</function>",
            std::vector<Call> { { "read", R"({"path":"src/main.cpp"})" } } },
        { "only one line break on each side is markup",
            "<function=read><parameter=path>\r\n\n  two  \n\r\n</parameter></function>",
            std::vector<Call> { { "read", R"({"path":"\n  two  \n"})" } } },
        { "a last value without a closing tag is the rest of the body, trimmed",
            "<function=read><parameter=path>  src dir \n  ",
            std::vector<Call> { { "read", R"({"path":"src dir"})" } } },
        { "a parameter given twice keeps its first place and its second value",
            "<function=read><parameter=path>a</parameter><parameter=limit>1</parameter>"
            "<parameter=path>b</parameter></function>",
            std::vector<Call> { { "read", R"({"path":"b","limit":1})" } } },
        { "text before the first parameter is ignored",
            "<function=read>I will read it <parameter=path>x</parameter></function>",
            std::vector<Call> { { "read", R"({"path":"x"})" } } },
        { "no parameters and an empty body give {}", "<function=run>\n</function>",
            std::vector<Call> { { "run", "{}" } } },
        { "no parameters and a body of text fail", "<function=run>hello</function>", std::nullopt },
        { "a blank before the tool name fails", "<function= run></function>", std::nullopt },
        { "a Unicode blank inside the tool name fails", "<function=ru\u00A0n></function>", std::nullopt },
        { "a tool that is not offered fails", "<function=delete></function>", std::nullopt },
        { "a function block inside a tool_call block",
            "<tool_call>\n<function=read>\n<parameter=path>x</parameter>\n</function>\n</tool_call>",
            std::vector<Call> { { "read", R"({"path":"x"})" } } },
        { "a name that is closed only later takes the characters up to >",
            "<function=read><parameter=<parameter=path>v</parameter></function>",
            std::vector<Call> { { "read", R"({"<parameter=path":"v"})" } } },
        { "a schema that is not an object gives strings", "<function=note><parameter=n>5</parameter></function>",
            std::vector<Call> { { "note", R"({"n":"5"})" } } },
        { "names and values are written as JSON strings", "<function=run><parameter=q\"x>a\"b\\</parameter></function>",
            std::vector<Call> { { "run", R"({"q\"x":"a\"b\\"})" } } },

        // Several blocks.
        { "a tool_call block then a function block give two calls in order",
            "<tool_call>{\"name\":\"run\"}</tool_call>\n<function=read><parameter=path>p</parameter></function>",
            std::vector<Call> { { "run", "{}" }, { "read", R"({"path":"p"})" } } },
        { "a word after the last block fails everything", "<tool_call>{\"name\":\"run\"}</tool_call> done",
            std::nullopt },
        { "a word between blocks fails everything", "<function=run></function> and <function=run></function>",
            std::nullopt },
        { "one bad block fails everything", "<function=run></function><function=nope></function>", std::nullopt },
        { "no marker gives nothing", "just text <tool", std::nullopt },
    };
    for (auto const& c : cases) {
        // The text is cut to 200 bytes because the deeply nested case is over 100000 bytes long.
        SCOPED_TRACE(std::string(c.name) + ": " + c.text.substr(0, 200));
        EXPECT_EQ(calls_of(parse_text_tool_calls(c.text, offered_tools())), c.expected);
    }
}

TEST(TextToolCalls, values_follow_the_type_the_schema_declares)
{
    struct Case {
        char const* parameter;
        std::string raw;
        // The expected JSON text of the value, with its quotes if it is to be a string.
        char const* value;
    };
    // Booleans ignore case and outer blanks. An integer is read like any number, so 2.5 stays 2.5
    // for limit, and 1e-400 becomes 0. Whole numbers up to 2^53 - 1 are written without a
    // fraction, while 2^53 itself gets ".0". Parameters declared as object or array take any valid
    // JSON, so options accepts a list. Whatever does not fit its type, such as 1e400 or "yes", is
    // kept as a string, and so are values whose type is missing, unknown or not declared.
    Case const cases[] = {
        { "flag", "  TRUE ", "true" },
        { "flag", "False", "false" },
        { "flag", "yes", R"("yes")" },
        { "scale", "1e3", "1000" },
        { "scale", "3.0", "3" },
        { "limit", "2.5", "2.5" },
        { "limit", " -42 ", "-42" },
        { "limit", "+7", "7" },
        { "limit", ".5", "0.5" },
        { "limit", "5.", "5" },
        { "limit", "-0", "0" },
        { "limit", "12345678901234567890", "1.2345678901234567e19" },
        { "limit", "9007199254740991", "9007199254740991" },
        { "limit", "9007199254740992", "9007199254740992.0" },
        { "limit", "1e-400", "0" },
        { "limit", "1e400", R"("1e400")" },
        { "limit", "1e99999999999999999999999", R"("1e99999999999999999999999")" },
        { "limit", "inf", R"("inf")" },
        { "limit", "NaN", R"("NaN")" },
        { "limit", "0x10", R"("0x10")" },
        { "limit", "1e", R"("1e")" },
        { "limit", ".", R"(".")" },
        { "limit", "1 000", R"("1 000")" },
        { "limit", "", R"("")" },
        { "options", " [1, {\"b\":2,\"a\":1}] ", R"([1,{"a":1,"b":2}])" },
        { "options", "\"text\"", R"("text")" },
        { "options", "not json", R"("not json")" },
        { "items", "{\"x\": null}", R"({"x":null})" },
        { "path", "42", R"("42")" },
        { "odd", "42", R"("42")" },
        { "bare", "true", R"("true")" },
        { "undeclared", "true", R"("true")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.parameter) + " = " + c.raw);
        auto result = parse_text_tool_calls(read_with(c.parameter, c.raw), offered_tools());
        // A value that does not fit its type never makes the call fail; it only falls back to a
        // string.
        ASSERT_TRUE(result);
        ASSERT_EQ(result->calls.size(), 1u);
        EXPECT_EQ(result->calls[0].arguments, "{\"" + std::string(c.parameter) + "\":" + c.value + "}");
    }
}

TEST(TextToolCalls, nothing_is_parsed_without_offered_tools)
{
    // The block is well formed, but with an empty list no name can be an offered one.
    EXPECT_FALSE(parse_text_tool_calls("<tool_call>{\"name\":\"run\"}</tool_call>", {}));
}

TEST(TextToolCalls, a_reply_of_many_blocks_and_a_long_blank_end_is_read_whole)
{
    std::string text = "Here goes.\n";
    for (int i = 0; i < 20000; ++i)
        text += "<function=run></function>\n";
    // Blanks after the last block, however many, are not text that would fail the parse.
    text += std::string(200000, ' ');
    auto result = parse_text_tool_calls(text, offered_tools());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "Here goes.\n");
    EXPECT_EQ(result->calls.size(), 20000u);

    // Many parameter tags that never close their names.
    std::string tags = "<function=run>";
    // No tag gets its ">", so there is no parameter, and a body with text but without parameters
    // fails. The parser has to find that out for 50000 openings in a row.
    for (int i = 0; i < 50000; ++i)
        tags += "<parameter=";
    EXPECT_FALSE(parse_text_tool_calls(tags, offered_tools()));
}
