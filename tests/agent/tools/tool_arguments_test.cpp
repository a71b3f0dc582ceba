/*
 * Pins which tool arguments a JSON schema accepts and the exact text of each complaint. Most tests
 * go through check(), which parses a schema and arguments, validates them and reduces the outcome
 * to one string, empty when the arguments pass. Several violations share one message, joined by ";
 * ", each beginning with a slash path that starts at "arguments". The other tests call the
 * validator directly, because they need the error kind, a missing schema or a nesting built in a
 * loop.
 */
#include "agent/tools/tool_arguments.h"

#include <gtest/gtest.h>
#include <string>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

// The check's answer as one text: "" for success, else the joined messages.
std::string check(std::string const& schema, std::string const& arguments)
{
    // Kept in a local because the validator takes the schema by pointer; a null pointer there
    // stands for a tool without a schema.
    Json schema_value = Json::parse(schema);
    auto result = tool_args_validate(&schema_value, Json::parse(arguments));
    return result ? std::string {} : result.error().message;
}

// One row of the keyword table. The expected text is the whole message, not a part of it, and ""
// means that the arguments pass.
struct Case {
    char const* schema;
    char const* arguments;
    char const* expected;
};

} // namespace

TEST(ToolArguments, arguments_that_are_no_object_fail_with_or_without_a_schema)
{
    // Property "a" is not required, so the shape of the arguments is the one thing that can fail
    // here.
    Json schema = Json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})");
    for (char const* text : { "[]", "\"text\"", "null", "3" }) {
        SCOPED_TRACE(text);
        auto with_schema = tool_args_validate(&schema, Json::parse(text));
        ASSERT_FALSE(with_schema);
        EXPECT_EQ(with_schema.error().message, "arguments must be an object");
        EXPECT_EQ(with_schema.error().kind, ErrorKind::InvalidInput);
        // The same texts without a schema must give the same message, so the object check may not
        // depend on having one.
        auto without_schema = tool_args_validate(nullptr, Json::parse(text));
        ASSERT_FALSE(without_schema);
        EXPECT_EQ(without_schema.error().message, "arguments must be an object");
    }
    // Without a schema an object passes whatever it holds, nested arrays and nulls included.
    EXPECT_TRUE(tool_args_validate(nullptr, Json::parse(R"({"anything":[1,{"x":null}]})")));
}

TEST(ToolArguments, every_violation_is_reported_in_byte_order_of_the_property_names)
{
    // Schema and arguments both name s, n, m in that order while the messages come as m, n, s, so
    // the order is taken from the names and not from the input. Each value breaks another keyword:
    // "abc" has 3 characters where 2 are allowed, "z" is not listed and 3 is below 5.
    char const* schema = R"({"type":"object","properties":{
        "s":{"type":"string","maxLength":2},
        "n":{"enum":["a","b"]},
        "m":{"type":"integer","minimum":5}}})";
    EXPECT_EQ(check(schema, R"({"s":"abc","n":"z","m":3})"),
        "arguments/m must be >= 5; arguments/n must be equal to one of the allowed values; "
        "arguments/s must NOT have more than 2 characters");
    // The values sit exactly on the limits, 5 for the minimum and two characters for the maximum
    // length, and pass.
    EXPECT_EQ(check(schema, R"({"m":5,"n":"a","s":"ab"})"), "");
}

TEST(ToolArguments, the_messages_of_each_keyword_follow_the_fixed_texts)
{
    // For the required "path" with x and y given, the missing name comes first and the two extra
    // keys are reported together. Extra keys are refused only by the value false: the form
    // {"type":"string"} lets the number 1 through. The entry 3 in a required list is skipped while
    // "a" beside it still counts. When enum and const both fail, both are reported, enum first. A
    // minimum written as the text "5" is no bound, so 1 passes. The string "a😀b" is six bytes in
    // UTF-8 but three code points, so it meets both length limits of 3.
    Case const cases[] = {
        // required, then additionalProperties, said once however many extra keys.
        { R"({"type":"object","required":["command"]})", "{}", "arguments must have required property 'command'" },
        { R"({"required":["path"],"properties":{"path":{}},"additionalProperties":false})", R"({"x":1,"y":2})",
            "arguments must have required property 'path'; arguments must NOT have additional properties" },
        { R"({"additionalProperties":false})", R"({"x":1})", "arguments must NOT have additional properties" },
        { R"({"additionalProperties":false})", "{}", "" },
        { R"({"additionalProperties":{"type":"string"},"properties":{}})", R"({"x":1})", "" },
        { R"({"required":[3,"a"]})", "{}", "arguments must have required property 'a'" },
        // A type failure ends the checks of that value and of everything below it.
        { R"({"properties":{"timeout_ms":{"type":"integer","minimum":10}}})", R"({"timeout_ms":"5"})",
            "arguments/timeout_ms must be integer" },
        { R"({"properties":{"o":{"type":"array","items":{"type":"string"}}}})", R"({"o":{"a":1}})",
            "arguments/o must be array" },
        // Integer and float are kept apart: 5.0 is whole, 5.5 is not.
        { R"({"properties":{"n":{"type":"integer"}}})", R"({"n":5.0})", "" },
        { R"({"properties":{"n":{"type":"integer"}}})", R"({"n":5.5})", "arguments/n must be integer" },
        { R"({"properties":{"n":{"type":"integer"}}})", R"({"n":-7})", "" },
        { R"({"properties":{"context":{"type":["string","null"]}}})", R"({"context":null})", "" },
        { R"({"properties":{"context":{"type":["string","null"]}}})", R"({"context":"x"})", "" },
        { R"({"properties":{"context":{"type":["string","null"]}}})", R"({"context":3})",
            "arguments/context must be string,null" },
        // Unknown type names, empty lists and lists without strings check nothing.
        { R"({"properties":{"v":{"type":"any"}}})", R"({"v":3})", "" },
        { R"({"properties":{"v":{"type":"float"}}})", R"({"v":"x"})", "" },
        { R"({"properties":{"v":{"type":[]}}})", R"({"v":3})", "" },
        { R"({"properties":{"v":{"type":[1,true]}}})", R"({"v":3})", "" },
        { R"({"properties":{"v":{"type":7}}})", R"({"v":3})", "" },
        // enum and const compare deeply, and 1.0 is not the integer 1.
        { R"({"properties":{"v":{"enum":[]}}})", R"({"v":null})",
            "arguments/v must be equal to one of the allowed values" },
        { R"({"properties":{"v":{"enum":[1]}}})", R"({"v":1.0})",
            "arguments/v must be equal to one of the allowed values" },
        { R"({"properties":{"v":{"enum":[{"a":[1,2]}]}}})", R"({"v":{"a":[1,2]}})", "" },
        { R"({"properties":{"v":{"enum":[{"a":[1,2]}]}}})", R"({"v":{"a":[2,1]}})",
            "arguments/v must be equal to one of the allowed values" },
        { R"({"properties":{"v":{"const":null}}})", R"({"v":null})", "" },
        { R"({"properties":{"v":{"const":null}}})", R"({"v":0})", "arguments/v must be equal to constant" },
        { R"({"properties":{"v":{"const":-1}}})", R"({"v":-1})", "" },
        { R"({"properties":{"v":{"const":2.5,"enum":[1]}}})", R"({"v":3})",
            "arguments/v must be equal to one of the allowed values; arguments/v must be equal to constant" },
        // Bounds are inclusive, both are checked, and print as they were written.
        { R"({"properties":{"v":{"minimum":5,"maximum":5}}})", R"({"v":5})", "" },
        { R"({"properties":{"v":{"minimum":5.0}}})", R"({"v":4.5})", "arguments/v must be >= 5" },
        { R"({"properties":{"v":{"maximum":2.5}}})", R"({"v":3})", "arguments/v must be <= 2.5" },
        { R"({"properties":{"v":{"minimum":-3}}})", R"({"v":-4})", "arguments/v must be >= -3" },
        { R"({"properties":{"v":{"minimum":1e-7}}})", R"({"v":0})", "arguments/v must be >= 0.0000001" },
        { R"({"properties":{"v":{"maximum":1e21}}})", R"({"v":1e22})",
            "arguments/v must be <= 1000000000000000000000" },
        { R"({"properties":{"v":{"minimum":"5"}}})", R"({"v":1})", "" },
        { R"({"properties":{"v":{"minimum":10,"maximum":0}}})", R"({"v":5})",
            "arguments/v must be >= 10; arguments/v must be <= 0" },
        // Lengths count code points; bounds written with a fraction or negative are ignored.
        { R"({"properties":{"s":{"minLength":3,"maxLength":3}}})", R"({"s":"a😀b"})", "" },
        { R"({"properties":{"s":{"minLength":3}}})", R"({"s":"😀"})",
            "arguments/s must NOT have fewer than 3 characters" },
        { R"({"properties":{"s":{"minLength":2.0}}})", R"({"s":"a"})", "" },
        { R"({"properties":{"s":{"minLength":2}}})", R"({"s":"a"})",
            "arguments/s must NOT have fewer than 2 characters" },
        { R"({"properties":{"s":{"maxLength":-1}}})", R"({"s":"abc"})", "" },
        // Array elements are named by index; other forms of items are ignored.
        { R"({"properties":{"paths":{"items":{"type":"string"}}}})", R"({"paths":[1,"a",{}]})",
            "arguments/paths/0 must be string; arguments/paths/2 must be string" },
        { R"({"properties":{"paths":{"items":[{"type":"string"}]}}})", R"({"paths":[1]})", "" },
        { R"({"properties":{"a":{"properties":{"b":{"items":{"required":["c"]}}}}}})", R"({"a":{"b":[{},{"c":1}]}})",
            "arguments/a/b/0 must have required property 'c'" },
        // A schema that is no object checks nothing; ignored keywords stay ignored.
        { R"({"properties":{"v":true,"w":false,"x":[1]}})", R"({"v":1,"w":2,"x":3})", "" },
        { R"({"properties":{"s":{"pattern":"^a$","format":"email","multipleOf":3}}})", R"({"s":"zz"})", "" },
        // Names go into the path unescaped.
        { R"({"properties":{"a/b c":{"type":"string"}}})", R"({"a/b c":1})", "arguments/a/b c must be string" },
    };
    for (auto const& test : cases) {
        // The rows have no names, so a failure is traced by its schema and arguments.
        SCOPED_TRACE(std::string(test.schema) + " with " + test.arguments);
        // Compares the full text, so the printing of numbers counts as well: 5.0 must appear as 5,
        // 1e-7 as 0.0000001 and 1e21 with all its digits.
        EXPECT_EQ(check(test.schema, test.arguments), test.expected);
    }
}

TEST(ToolArguments, a_schema_nested_past_the_depth_limit_fails_instead_of_recursing_on)
{
    // A hostile or broken schema of 500 levels with arguments to match.
    Json schema = Json::object();
    // The arguments grow in step with the schema, because the check needs a value at each level to
    // go further down.
    Json arguments = Json::object();
    // Both pointers mark the innermost object so far. They stay valid because each pass inserts
    // only inside the object pointed at, never beside it or above it.
    Json* schema_level = &schema;
    Json* argument_level = &arguments;
    // After three passes the arguments read {"a":{"a":{"a":{}}}}, and the schema has a
    // "properties" entry for each of those levels.
    for (int level = 0; level < 500; ++level) {
        (*schema_level)["properties"]["a"] = Json::object();
        schema_level = &(*schema_level)["properties"]["a"];
        (*argument_level)["a"] = Json::object();
        argument_level = &(*argument_level)["a"];
    }
    auto result = tool_args_validate(&schema, arguments);
    ASSERT_FALSE(result);
    // Looks for the fixed part of the message only, so the limit can move without touching this
    // test as long as 500 levels exceed it.
    EXPECT_NE(result.error().message.find("is nested too deeply to check"), std::string::npos);
}

TEST(ToolArguments, deeply_nested_arguments_under_a_flat_schema_are_not_walked)
{
    // Makes one array nested 5000 deep. The schema asks for an array and says nothing about its
    // items, so the check ends at the outermost one. Passing shows that the depth limit counts the
    // levels the schema leads into, not the depth of the arguments.
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_EQ(check(R"({"properties":{"v":{"type":"array"}}})", R"({"v":)" + deep + "}"), "");
}
