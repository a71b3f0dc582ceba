/*
 * Pins down what the strict JSON readers accept and the exact text of their errors, position
 * included. The small helpers fold a result into one string, so a table of inputs can be compared
 * with expected messages by plain equality. The cases run from bare syntax through generic values,
 * duplicate members and nesting limits to the views that hand out pieces of text, and then to
 * typed records and maps. Several tests use one reader as the measure for another: the ordered
 * reader and the reader that keeps a member as text must fail with the same message as the generic
 * one.
 */
#include "base/json/json_record.h"
#include "base/json/strict_json.h"
#include "base/json/strict_json_ordered.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace zephrin;

namespace {

// Success becomes a marker instead of an empty string, so a case that should fail but parses shows
// up as a readable mismatch, and error() is touched only when there is one.
std::string parse_error(std::string_view text)
{
    auto result = json::parse_text(text);
    return result ? std::string("(parsed)") : result.error().message;
}

// Mixes the kinds of field a record can have: two that must be present, one optional, and two that
// fall back to a default. The equality operator compares all five, so the tests also see what a
// left-out field was set to.
struct Sample {
    std::string name;
    uint16_t port { 0 };
    std::optional<std::string> note;
    std::vector<uint64_t> counts;
    bool flag { false };

    // The order of the fields here is also their order in the array form. The minimum of 3 lets an
    // array stop after note, so 3 to 5 elements are accepted, while the error for a shorter one
    // still speaks of all 5. In an object a missing note reads as no value, but a missing name is
    // an error.
    static constexpr auto json_record()
    {
        return json::record("Sample", json::Absent::Null, json::field("name", &Sample::name),
            json::field("port", &Sample::port), json::field("note", &Sample::note),
            json::defaulted("counts", &Sample::counts), json::defaulted("flag", &Sample::flag))
            .min_array_length(3);
    }
    bool operator==(Sample const&) const = default;
};

template<typename T> std::string text_error(std::string_view text)
{
    auto result = json::read_text<T>(text);
    return result ? std::string("(read)") : result.error().message;
}

// Reads from an already parsed value, which no longer has a text behind it, so the messages
// compared through this helper end without a line and column.
template<typename T> std::string value_error(Json const& value)
{
    auto result = json::read_value<T>(value);
    return result ? std::string("(read)") : result.error().message;
}

} // namespace

TEST(StrictJson, syntax_errors_name_the_problem_with_line_and_column)
{
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    Case const cases[] = {
        { "", "EOF while parsing a value at line 1 column 0" },
        { "   ", "EOF while parsing a value at line 1 column 3" },
        { "x", "expected value at line 1 column 1" },
        { "{\"a\":1} 2", "trailing characters at line 1 column 9" },
        { "{\"a\":1}\n\n x", "trailing characters at line 3 column 2" },
        { "[1,]", "trailing comma at line 1 column 4" },
        { "{\"a\":1,}", "trailing comma at line 1 column 8" },
        { "{\"a\" 1}", "expected `:` at line 1 column 6" },
        { "{1:2}", "key must be a string at line 1 column 2" },
        { "[1 2]", "expected `,` or `]` at line 1 column 4" },
        { "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8" },
        { "[1,2", "EOF while parsing a list at line 1 column 4" },
        { "{\"a\":1", "EOF while parsing an object at line 1 column 6" },
        { "\"abc", "EOF while parsing a string at line 1 column 4" },
        { "\"a\\qb\"", "invalid escape at line 1 column 4" },
        { "\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7" },
        { "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
        { "\"\xff\"", "invalid unicode code point at line 1 column 2" },
        { "01", "invalid number at line 1 column 2" },
        { "1.", "EOF while parsing a value at line 1 column 2" },
        { "1.e5", "invalid number at line 1 column 3" },
        { "-", "EOF while parsing a value at line 1 column 1" },
        { "nul", "EOF while parsing a value at line 1 column 3" },
        { "nulL", "expected ident at line 1 column 4" },
        { "1e999", "number out of range at line 1 column 5" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(StrictJson, generic_values_keep_numbers_strings_and_the_later_of_two_equal_keys)
{
    // 18446744073709551615 is the largest unsigned 64-bit number and the next literal is one more,
    // so the pair sits on both sides of the switch from integer to float. The key "a" appears
    // twice to show that the plain reader overwrites instead of refusing.
    auto value = MUST(json::parse_text(R"( {"b":[1,-2,2.5,1e2,-0,18446744073709551615,18446744073709551616],
        "a":"\u00e9\ud83d\ude00\n","a":"later","t":true,"n":null,"tiny":1e-400} )"));
    EXPECT_EQ(value["a"], "later");
    auto const& numbers = value["b"];
    EXPECT_TRUE(numbers[0].is_number_unsigned());
    EXPECT_EQ(numbers[1].get<int64_t>(), -2);
    EXPECT_TRUE(numbers[2].is_number_float());
    EXPECT_TRUE(numbers[3].is_number_float()) << "an exponent makes a float";
    // An integer has no negative zero, so the sign survives only if the literal is read as a
    // float; signbit is needed because -0.0 compares equal to 0.0.
    EXPECT_TRUE(numbers[4].is_number_float() && std::signbit(numbers[4].get<double>())) << "-0 is a float";
    EXPECT_EQ(numbers[5].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(numbers[6].is_number_float()) << "beyond 64 bits is a float";
    // A number too small for a double quietly becomes zero, unlike 1e999 in the syntax cases,
    // which is refused as out of range.
    EXPECT_EQ(value["tiny"].get<double>(), 0.0);
    auto decoded = MUST(json::parse_text(R"("\u00e9\ud83d\ude00\n\/")"));
    // The pair d83d de00 must be joined into the single code point U+1F600 and written as four
    // UTF-8 bytes; encoding each half alone would give invalid UTF-8.
    EXPECT_EQ(decoded.get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n/");
}

TEST(StrictJson, nesting_is_limited_so_hostile_input_cannot_exhaust_the_stack)
{
    std::string deep(100000, '[');
    // The 128th open bracket is the one refused, so the reader gives up after 128 bytes and never
    // looks at the remaining 99872.
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
    std::string fine = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(parse_error(fine), "(parsed)");
    // The same limit guards records read from a parsed value.
    Json nested = Json::array();
    // Builds 301 nested arrays in memory, the empty one plus 300 wraps. No text is parsed here, so
    // a limit kept only in the parser would not catch it.
    for (int i = 0; i < 300; ++i)
        nested = Json::array({ nested });
    EXPECT_EQ(value_error<Json>(nested), "recursion limit exceeded");
}

TEST(StrictJson, messages_from_outside_refuse_a_member_given_twice_at_any_depth)
{
    // Same folding as parse_error, but with the mode that refuses repeated members.
    auto refusing = [](std::string_view text) {
        auto result = json::parse_text(text, json::DuplicateMembers::Refuse);
        return result ? std::string("(parsed)") : result.error().message;
    };
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    Case const cases[] = {
        { R"({"id":1,"cmd":"x"})", "(parsed)" },
        { R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 13" },
        { R"({"args":[{"a":1},{"a":2,"a":3}]})", "duplicate field `a` at line 1 column 28" },
        { R"({"a\u0062":1,"ab":2})", "duplicate field `ab` at line 1 column 18" },
        // Equal keys in different objects are no duplicate.
        { R"({"a":{"a":{"a":1}}})", "(parsed)" },
        // A byte-order mark before the value and a NUL after it are refused as well.
        { "\xEF\xBB\xBF{}", "expected value at line 1 column 1" },
        { std::string_view("{}\0", 3), "trailing characters at line 1 column 3" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusing(c.text), c.error) << c.text;
    // The nesting limit holds on this path too.
    EXPECT_EQ(refusing(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
    // The deepest nesting that is still accepted, one level below the 128 refused above.
    EXPECT_EQ(refusing(std::string(127, '[') + std::string(127, ']')), "(parsed)");
    // Without refusal the later value wins, as for records.
    EXPECT_EQ(MUST(json::parse_text(R"({"a":1,"a":2})", json::DuplicateMembers::KeepLater))["a"], 2);
}

// A call's arguments are kept as text; whatever the text, the reader must refuse
// exactly what, and where, the reader of whole values refuses, and the kept text must
// read back to the member it replaces.
TEST(StrictJson, a_member_kept_as_text_is_checked_as_strictly_as_a_value)
{
    // Opens an args object with the names k0 to k19 and leaves it unclosed after a comma, so that
    // each use can add a last member, either a repeat such as k7 or a new name such as k20. The
    // first 8 characters are the outer brace, the key and its colon, so substr(8) yields just the
    // inner object for use at a deeper level.
    std::string many_keys = R"({"args":{)";
    for (int i = 0; i < 20; ++i)
        many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The two bracket runs lie on either side of the nesting limit. The outer object and args
    // already use two levels, so 124 arrays reach 126 and pass, while 200 do not.
    std::string const texts[] = {
        R"({"id":1,"cmd":"x","args":{"content":[{"type":"p","text":"a"}],"n":-1.5e3}})",
        R"( { "args" : { "a" : [ 1 , { } ] } , "id" : 2 } )",
        R"({"args":{}})",
        R"({"id":1})",
        R"({"args":[1,2]})",
        R"({"args":null,"cmd":"x"})",
        R"({"args":{"a":[{"b":1},{"b":2,"b":3}]}})",
        R"({"args":{"a\u0062":1,"ab":2}})",
        R"({"args":{"a":1},"args":{"a":1}})",
        R"({"args":{"a":1},"cmd":"x","cmd":"y"})",
        many_keys + R"("k7":1}})",
        many_keys + R"("k20":1}})",
        // The kept member given twice, in each order of object and other value.
        R"({"args":1,"args":{"a":1}})",
        R"({"args":{"a":1},"args":1})",
        R"({"args":{"a":1},"args":x})",
        R"({"args":1,"args":x})",
        // Names of nested objects beyond the short list, and siblings that reuse them.
        R"({"args":{"o":)" + many_keys.substr(8) + R"("k3":1},"p":1}})",
        R"({"args":{"o":[)" + many_keys.substr(8) + R"("x":1},)" + many_keys.substr(8) + R"("x":2}]}})",
        R"({"args":{"a":"\ud800"}})",
        "{\"args\":{\"a\":\"\xC3\x28\"}}",
        R"({"args":{"a":01}})",
        R"({"args":{"a":[1,]}})",
        R"({"args":{"a":tru}})",
        R"({"args":{"a":1}} x)",
        R"({"args":{"a":)" + std::string(200, '[') + std::string(200, ']') + "}}",
        R"({"args":{"a":)" + std::string(124, '[') + std::string(124, ']') + "}}",
        R"({"args":{"a":1})",
        "[1]",
        "",
    };
    // Iterates by reference because the kept member is a view into the text, which has to stay
    // alive while it is compared and parsed again.
    for (auto const& text : texts) {
        auto whole = json::parse_text(text, json::DuplicateMembers::Refuse);
        auto kept = json::parse_text_keeping_member(text, "args");
        // Must be an assertion that ends the test: the lines below read the error or the value of
        // both results, relying on the two having the same outcome.
        ASSERT_EQ(kept.has_value(), whole.has_value()) << text.substr(0, 80);
        if (!whole) {
            EXPECT_EQ(kept.error().message, whole.error().message) << text.substr(0, 80);
            continue;
        }
        // Puts the kept text back in as a parsed member, so that the result can be compared with
        // the value the whole reader built. If nothing was kept, the value must already be equal
        // as it stands.
        Json rebuilt = kept->value;
        if (kept->kept) {
            EXPECT_FALSE(kept->value.contains("args")) << text;
            EXPECT_GE(kept->kept->data(), text.data()) << "a view into the text read";
            rebuilt["args"] = MUST(json::parse_text(*kept->kept));
        }
        EXPECT_EQ(rebuilt, *whole) << text.substr(0, 80);
        // The order of the checks matters: looking up a key with the index operator throws on an
        // array such as [1] and would insert a null when the key is absent.
        bool args_object = whole->is_object() && whole->contains("args") && (*whole)["args"].is_object();
        // Only an object is kept as text; args given as an array, a number or null stays in the
        // value like any other member.
        EXPECT_EQ(kept->kept.has_value(), args_object) << text.substr(0, 80);
    }
}

TEST(StrictJson, a_checked_text_gives_its_members_and_elements_as_texts)
{
    // Whitespace around a value is cut off, but whitespace inside it stays as written. Keys come
    // back decoded while values remain raw JSON, so a string value still has its quotes.
    auto members = json::member_texts(R"( { "a" : [ 1 , 2 ] , "b\n" : "x" , "c" : { "d" : null } } )");
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[0].second, "[ 1 , 2 ]");
    EXPECT_EQ(members[1].first, "b\n") << "keys are unescaped";
    EXPECT_EQ(members[1].second, R"("x")");
    EXPECT_EQ(members[2].second, R"({ "d" : null })");
    // A text that is not an object gives no members instead of an error.
    EXPECT_TRUE(json::member_texts("[1]").empty());

    std::vector<std::string> elements;
    // The first element holds a closing bracket inside a string, which must not be taken for the
    // end of the array. The callback returns false once three elements are stored, so the fourth
    // is never delivered.
    json::for_each_element_text(R"([ {"a":"]"} , "x" ,3,[[]]])", [&](std::string_view element) {
        elements.emplace_back(element);
        return elements.size() < 3;
    });
    EXPECT_EQ(elements, (std::vector<std::string> { R"({"a":"]"})", R"("x")", "3" })) << "stops when told";

    struct Case {
        std::string_view text;
        size_t depth;
    };
    // Brackets inside strings do not count, even after an escaped quote, and among siblings the
    // deepest branch decides: the object, its array and the object within make 3.
    Case const depths[]
        = { { "1", 0 }, { R"("[{")", 0 }, { "[]", 1 }, { R"({"a":[1,{"b":"\"]"}]})", 3 }, { "[[],[[]]]", 3 } };
    for (auto const& c : depths)
        EXPECT_EQ(json::nesting_depth(c.text), c.depth) << c.text;
}

TEST(StrictJson, an_ordered_value_keeps_the_member_order_of_its_text_and_the_nesting_limit)
{
    // The repeated z tells place and value apart: appending the second one would move it to the
    // end, and ignoring it would leave 1.
    auto value = MUST(json::parse_ordered_text(R"({"z":1,"a":{"y":[true,null,"s"],"b":2.5},"m":-3,"z":4})"));
    // A member given twice keeps its first place and its later value.
    EXPECT_EQ(value.dump(), R"({"z":4,"a":{"y":[true,null,"s"],"b":2.5},"m":-3})");
    // The same limit and the same error texts as the generic reader.
    for (std::string text : { std::string(100000, '['), std::string(R"({"a":1} x)") }) {
        auto ordered = json::parse_ordered_text(text);
        ASSERT_FALSE(ordered) << text.substr(0, 20);
        EXPECT_EQ(ordered.error().message, parse_error(text));
    }
}

TEST(StrictJson, a_record_reads_from_an_object_in_any_order_or_from_an_array)
{
    Sample expected { "x", 80, std::nullopt, { 1, 2 }, true };
    // The member named other belongs to no field and is skipped, and the absent note comes out as
    // no value.
    EXPECT_EQ(MUST(json::read_text<Sample>(R"({"flag":true,"counts":[1,2],"port":80,"name":"x","other":{"a":[]}})")),
        expected);
    // Positions follow json_record, and null stands for the missing note.
    EXPECT_EQ(MUST(json::read_text<Sample>(R"(["x",80,null,[1,2],true])")), expected);
    // Trailing defaulted fields may be left out of the array.
    EXPECT_EQ(MUST(json::read_text<Sample>(R"(["x",80,"n"])")), (Sample { "x", 80, "n", {}, false }));
    EXPECT_EQ(MUST(json::read_value<Sample>(Json::parse(R"({"name":"x","port":80,"note":null})"))),
        (Sample { "x", 80, std::nullopt, {}, false }));
}

TEST(StrictJson, record_errors_use_the_reader_texts)
{
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // A wrong scalar is reported at its last byte, so 70000, above the u16 limit of 65535, ends at
    // column 24. A wrong container is refused before its opening bracket is consumed, hence column
    // 30 for the map given as counts. A missing field is known only at the closing brace. The last
    // case shows that a skipped member must still be valid JSON.
    Case const cases[] = {
        { R"({"port":1})", "missing field `name` at line 1 column 10" },
        { R"({"name":"a","name":"b","port":1})", "duplicate field `name` at line 1 column 19" },
        { R"({"name":5,"port":1})", "invalid type: integer `5`, expected a string at line 1 column 9" },
        { R"({"name":null,"port":1})", "invalid type: null, expected a string at line 1 column 12" },
        { R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24" },
        { R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21" },
        { R"({"name":"a","port":8.0})", "invalid type: floating point `8.0`, expected u16 at line 1 column 22" },
        { R"({"name":"a","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23" },
        { R"({"name":"a","port":1,"counts":{}})", "invalid type: map, expected a sequence at line 1 column 30" },
        { R"({"name":"a","port":1,"counts":[1e3]})",
            "invalid type: floating point `1000.0`, expected u64 at line 1 column 34" },
        { R"({"name":"a","port":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 29" },
        { R"(["a",1])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7" },
        { R"(["a",1,null,[],false,6])", "invalid length 6, expected fewer elements in array at line 1 column 23" },
        { R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3" },
        { R"(true)", "invalid type: boolean `true`, expected struct Sample at line 1 column 4" },
        { R"({"name":"a","port":1,"other":[1,}]})", "expected value at line 1 column 33" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_error<Sample>(c.text), c.error) << c.text;

    EXPECT_EQ(value_error<Sample>(Json::parse(R"({"port":1})")), "missing field `name`");
    EXPECT_EQ(value_error<Sample>(Json::parse(R"(["a"])")), "invalid length 1, expected struct Sample with 5 elements");
    EXPECT_EQ(value_error<Sample>(Json(-3)), "invalid type: integer `-3`, expected struct Sample");
    EXPECT_EQ(value_error<Sample>(Json(1.5)), "invalid type: floating point `1.5`, expected struct Sample");
    // A float is refused for an integer field even when it has no fraction, whereas 65536 has the
    // right type and fails only on its range.
    EXPECT_EQ(value_error<Sample>(Json::parse(R"({"name":"a","port":1.0})")),
        "invalid type: floating point `1.0`, expected u16");
    EXPECT_EQ(value_error<Sample>(Json::parse(R"({"name":"a","port":65536})")),
        "invalid value: integer `65536`, expected u16");
}

// Map keys are data and not declared fields, so a repeat replaces the earlier entry, where a
// record reports a duplicate field.
TEST(StrictJson, string_maps_keep_the_later_of_two_equal_keys)
{
    auto map = MUST((json::read_text<std::map<std::string, uint32_t>>(R"({"a":1,"b":2,"a":3})")));
    // The extra parentheses keep the commas of the template arguments and braces from splitting
    // the macro's arguments; the alias below serves the same end.
    EXPECT_EQ(map, (std::map<std::string, uint32_t> { { "a", 3 }, { "b", 2 } }));
    using Map = std::map<std::string, uint32_t>;
    // Column 0 because the type is judged before the opening bracket is consumed.
    EXPECT_EQ(text_error<Map>("[1]"), "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(StrictJson, wrong_type_texts_describe_what_was_found)
{
    EXPECT_EQ(json::describe_value(Json::parse("null")), "null");
    EXPECT_EQ(json::describe_value(Json::parse("false")), "boolean `false`");
    EXPECT_EQ(json::describe_value(Json::parse("-7")), "integer `-7`");
    EXPECT_EQ(json::describe_value(Json::parse("12.0")), "floating point `12.0`");
    EXPECT_EQ(json::describe_value(Json::parse("1e21")), "floating point `1e21`");
    EXPECT_EQ(json::describe_value(Json::parse(R"("a\"\n\u0001")")), R"(string "a\"\n\u{1}")");
    EXPECT_EQ(json::describe_value(Json::parse("[]")), "sequence");
    EXPECT_EQ(json::describe_value(Json::parse("{}")), "map");
}

TEST(StrictJson, unknown_variant_texts_list_the_expected_names)
{
    std::array<std::string_view, 1> one { "a" };
    std::array<std::string_view, 2> two { "stable", "nightly" };
    std::array<std::string_view, 3> three { "a", "b", "c" };
    // The wording depends on the number of names: none, one, two joined by "or", and from three on
    // a list after "one of".
    EXPECT_EQ(json::unknown_variant_text("x", {}), "unknown variant `x`, there are no variants");
    EXPECT_EQ(json::unknown_variant_text("x", one), "unknown variant `x`, expected `a`");
    EXPECT_EQ(json::unknown_variant_text("beta", two), "unknown variant `beta`, expected `stable` or `nightly`");
    EXPECT_EQ(json::unknown_variant_text("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
    // One element takes the singular; the record errors above show the plural with 5.
    EXPECT_EQ(json::struct_length_text("Usage", 1), "struct Usage with 1 element");
}
