/*
 * Drives CommandSet from call to answer with small tables declared inside each test. A call's
 * payload, as a JSON value, as message text or as raw bytes, is decoded against the command's
 * parameters, then the bound body runs where the command's Mode puts it, and its result is written
 * through the responder to the test backend, where the test picks it up by call id. Many tests
 * bind probe_body, which forwards to the global g_body, so they must set g_body before a call can
 * reach the body. Later tests use coroutine bodies, plug-in commands and arguments sent as
 * headers.
 */
#include "bridge/managed_state.h"
#include "records/record_kinds.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/messages.h"
#include "shell/plugin.h"
#include "support/test_app.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace zephrin;
using namespace zephrin::bridge;
using namespace zephrin::shell;

namespace {

// One application per test; tests call the dispatcher directly and wait for the
// answers that sync bodies and runtime tasks write.
struct Fixture {
    test_support::TestApp test_app;

    // Invokes and waits for the answer of this call.
    test_support::TestBackend::Answer answer(CommandSet& dispatcher, std::string_view command, Payload payload)
    {
        auto made = test_app.call(command, std::move(payload));
        // The id is read before invoke, because invoke may hand the call to a task and leave this
        // responder no longer pending. The id then tells this call's answer from the others the
        // backend holds. A false return would mean that the name is not in the table and nobody
        // answers.
        uint64_t id = made.responder.call_id();
        EXPECT_TRUE(dispatcher.invoke(made));
        return test_app.answer_of(id);
    }
};

// Gives the form of payload whose arguments are already a parsed value; the form that is still
// message text is made with ArgumentsText.
Json args(char const* text) { return Json::parse(text); }

// Bodies are plain functions; each test points this at what the body should do.
std::function<CommandResult(Arguments&)> g_body;
// Atomic because Task and Blocking commands bound to probe_body run it on threads of the runtime,
// several at a time.
std::atomic<int> g_runs { 0 };
CommandResult probe_body(Arguments& arguments)
{
    // Counted before the body is called, so a body that throws counts as run. A call refused while
    // its arguments are decoded never gets here, which is how tests tell a refusal by the decoder
    // from one by the body.
    ++g_runs;
    return g_body(arguments);
}

// What a getter of the given kind reads back, or "<absent>".
Json read_back(Arguments& arguments, Kind kind)
{
    constexpr std::string_view KEY = "value";
    Json const ABSENT = "<absent>";
    // Turns an empty optional into the marker text instead of JSON null, because null is a value
    // of its own that an AnyJson argument may carry.
    auto maybe = [&](auto const& optional) -> Json { return optional ? Json(*optional) : ABSENT; };
    switch (kind) {
    case Kind::Text:
        return arguments.text(KEY);
    case Kind::OptionalText:
        return maybe(arguments.optional_text(KEY));
    case Kind::Boolean:
        return arguments.boolean(KEY);
    case Kind::OptionalBoolean:
        return maybe(arguments.optional_boolean(KEY));
    case Kind::Number:
        return arguments.number(KEY);
    case Kind::Byte:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
        // One getter serves the four widths: the range was already checked when the argument was
        // decoded, so 256 for a Byte is refused before this line is reached.
        return arguments.unsigned_integer(KEY);
    case Kind::OptionalU16:
    case Kind::OptionalU32:
    case Kind::OptionalU64:
        return maybe(arguments.optional_unsigned_integer(KEY));
    case Kind::Texts:
        return arguments.texts(KEY);
    case Kind::OptionalTexts:
        return maybe(arguments.optional_texts(KEY));
    case Kind::Bytes:
        return arguments.bytes(KEY);
    case Kind::TextMap:
        return arguments.text_map(KEY);
    case Kind::Channel:
        // A channel is compared by its id, so {"__channel":7} reads back as 7.
        return arguments.channel(KEY).id();
    default:
        // Reached by the record kinds and the any-JSON kinds. The test for presence comes first
        // because null means different things here: a required AnyJson given null is present and
        // reads as null, while an OptionalAnyJson or an optional record given null counts as
        // absent.
        return arguments.present(KEY) ? arguments.json(KEY) : ABSENT;
    }
}

// Gives a name to the null in the value column, which leaves the key out, so that it is not mixed
// up with the null in the read column, which stands for a rejection.
constexpr char const* ABSENT_KEY = nullptr;

struct KindCase {
    Kind kind;
    std::string_view type;
    // The JSON text of the "value" argument; nullptr leaves the key out.
    char const* value;
    // What the body reads back, as JSON text; nullptr when the call is rejected.
    char const* read;
    // For a rejection: the reason after the shell's "invalid args" preamble.
    std::string_view reason = {};
};

} // namespace

TEST(CommandSet, each_kind_accepts_its_values_and_words_its_refusals)
{
    // Integer rows sit on both sides of a limit, as 255 and 256 for Byte or 4294967295 and
    // 4294967296 for U32. The wording separates two failures: a number of the right sort but out
    // of range is an "invalid value", and another JSON type is an "invalid type". So 1.0 for a
    // Byte is refused by type although its value would fit. For optional kinds both null and a
    // missing key read as absent.
    KindCase const cases[] = {
        { Kind::Text, {}, "\"a\"", "\"a\"" },
        // Texts with and without escapes, which take different ways out of a call's text.
        { Kind::Text, {}, "\"\"", "\"\"" },
        { Kind::Text, {}, "\"caf\u00e9 \\\"q\\\" \\u00e9\\n\"", "\"caf\u00e9 \\\"q\\\" \u00e9\\n\"" },
        { Kind::Text, {}, "\"\\\\\"", "\"\\\\\"" },
        { Kind::OptionalText, {}, "\"b\"", "\"b\"" },
        { Kind::Text, {}, "5", nullptr, "invalid type: integer `5`, expected a string" },
        { Kind::Text, {}, "null", nullptr, "invalid type: null, expected a string" },
        { Kind::Text, {}, ABSENT_KEY, nullptr, "missing required key value" },
        { Kind::OptionalText, {}, "null", "\"<absent>\"" },
        { Kind::OptionalText, {}, ABSENT_KEY, "\"<absent>\"" },
        { Kind::OptionalText, {}, "true", nullptr, "invalid type: boolean `true`, expected a string" },
        { Kind::Boolean, {}, "false", "false" },
        { Kind::Boolean, {}, "\"true\"", nullptr, "invalid type: string \"true\", expected a boolean" },
        { Kind::Boolean, {}, "null", nullptr, "invalid type: null, expected a boolean" },
        { Kind::OptionalBoolean, {}, "null", "\"<absent>\"" },
        { Kind::Number, {}, "5", "5.0" },
        { Kind::Number, {}, "-1.5e300", "-1.5e300" },
        { Kind::Number, {}, "\"5\"", nullptr, "expected f64" },
        { Kind::Byte, {}, "255", "255" },
        { Kind::Byte, {}, "256", nullptr, "invalid value: integer `256`, expected u8" },
        { Kind::Byte, {}, "-1", nullptr, "invalid value: integer `-1`, expected u8" },
        { Kind::Byte, {}, "1.0", nullptr, "invalid type: floating point `1.0`, expected u8" },
        { Kind::U16, {}, "65536", nullptr, "invalid value: integer `65536`, expected u16" },
        { Kind::U32, {}, "4294967295", "4294967295" },
        { Kind::U32, {}, "4294967296", nullptr, "invalid value: integer `4294967296`, expected u32" },
        { Kind::U64, {}, "18446744073709551615", "18446744073709551615" },
        { Kind::U64, {}, "-1", nullptr, "invalid value: integer `-1`, expected u64" },
        { Kind::U64, {}, "null", nullptr, "invalid type: null, expected u64" },
        { Kind::OptionalU16, {}, "65535", "65535" },
        { Kind::OptionalU16, {}, "65536", nullptr, "invalid value: integer `65536`, expected u16" },
        { Kind::OptionalU16, {}, "null", "\"<absent>\"" },
        { Kind::OptionalU32, {}, "4294967295", "4294967295" },
        { Kind::OptionalU32, {}, "4294967296", nullptr, "invalid value: integer `4294967296`, expected u32" },
        { Kind::OptionalU64, {}, ABSENT_KEY, "\"<absent>\"" },
        { Kind::OptionalU64, {}, "0", "0" },
        { Kind::Texts, {}, "[\"a\",\"b\"]", "[\"a\",\"b\"]" },
        { Kind::Texts, {}, "[\"a\",1]", nullptr, "invalid type: integer `1`, expected a string" },
        { Kind::Texts, {}, "\"a\"", nullptr, "invalid type: string \"a\", expected a sequence" },
        { Kind::OptionalTexts, {}, "null", "\"<absent>\"" },
        { Kind::Bytes, {}, "[0,255]", "[0,255]" },
        { Kind::Bytes, {}, "[0,256]", nullptr, "invalid value: integer `256`, expected u8" },
        { Kind::Bytes, {}, "\"AAE=\"", nullptr, "invalid type: string \"AAE=\", expected a sequence" },
        { Kind::TextMap, {}, "{\"a\":\"b\"}", "{\"a\":\"b\"}" },
        { Kind::TextMap, {}, "{\"a\":1}", nullptr, "invalid type: integer `1`, expected a string" },
        { Kind::TextMap, {}, "null", nullptr, "invalid type: null, expected a map" },
        { Kind::AnyJson, {}, "null", "null" },
        { Kind::AnyJson, {}, "[1,{\"b\":2}]", "[1,{\"b\":2}]" },
        { Kind::AnyJson, {}, ABSENT_KEY, nullptr, "missing required key value" },
        { Kind::OptionalAnyJson, {}, "null", "\"<absent>\"" },
        { Kind::OptionalAnyJson, {}, "{\"a\":1}", "{\"a\":1}" },
        { Kind::Record, "Channel", "\"nightly\"", "\"nightly\"" },
        { Kind::Record, "Channel", "\"beta\"", nullptr, "unknown variant `beta`" },
        { Kind::Record, "Channel", "null", nullptr, "invalid type: null" },
        { Kind::OptionalRecord, "Channel", "null", "\"<absent>\"" },
        { Kind::OptionalRecord, "Channel", ABSENT_KEY, "\"<absent>\"" },
        { Kind::RecordList, "DotBounds", "[]", "[]" },
        { Kind::RecordList, "DotBounds", "[{\"x\":1,\"y\":2,\"w\":3,\"h\":4}]", "[{\"x\":1,\"y\":2,\"w\":3,\"h\":4}]" },
        { Kind::RecordList, "DotBounds", "[{\"x\":1,\"y\":2,\"w\":3}]", nullptr, "missing field `h`" },
        { Kind::RecordList, "DotBounds", "{\"x\":1,\"y\":2,\"w\":3,\"h\":4}", nullptr, "expected a sequence" },
        { Kind::OptionalRecordList, "DotBounds", "null", "\"<absent>\"" },
        { Kind::Channel, {}, "{\"__channel\":7}", "7" },
        { Kind::Channel, {}, "7", nullptr, "invalid type: integer `7`" },
        { Kind::Channel, {}, "null", nullptr, "invalid type: null" },
    };

    Fixture fixture;
    for (auto const& entry : cases) {
        SCOPED_TRACE(std::string(kind_name(entry.kind)) + " " + (entry.value ? entry.value : "<absent>"));
        Param const params[] = { { "value", entry.kind, entry.type } };
        CommandSpec const definition[] = { { "probe_kind", params, Mode::Sync, Owner::Bridge } };
        CommandSet dispatcher(definition);
        // Without this lookup the record rows would be refused whatever their value, as
        // a_record_without_a_reader_is_refused shows.
        dispatcher.set_checks({ .records = records::record_check });
        MUST(dispatcher.bind("probe_kind", probe_body));
        // Captures the loop's entry by reference. That holds because the command is Sync: the body
        // has finished before this turn of the loop ends, and the next turn sets a new one.
        g_body = [&](Arguments& arguments) -> CommandResult { return read_back(arguments, entry.kind); };

        Json payload = Json::object();
        if (entry.value)
            payload["value"] = Json::parse(entry.value);
        // The same arguments as a value and as the text of a message, among members no
        // parameter names, read alike.
        std::string message = R"({"cmd":"probe_kind","args": { "other" : [1,{"x":2}] )"
            + (entry.value ? std::string(R"(, "value" : )") + entry.value : std::string()) + " } }";
        // Cuts the arguments object out of the message. The search starts at 1 to pass over the
        // outer brace and finds the one after "args": at index 28. The message ends in " } }", so
        // taking 2 off the remaining length drops the last space and the outer brace and leaves
        // the slice ending on the arguments' own closing brace.
        size_t offset = message.find('{', 1);
        ArgumentsText text { message, offset, message.size() - offset - 2 };
        // form is a copy of the list's element in each turn, so it may be moved into the call. The
        // text is moved once, when the list is built.
        for (Payload form : { Payload(payload), Payload(std::move(text)) }) {
            SCOPED_TRACE(std::holds_alternative<Json>(form) ? "as a value" : "as text");
            auto answer = fixture.answer(dispatcher, "probe_kind", std::move(form));
            if (entry.read) {
                EXPECT_TRUE(answer.ok) << answer.value;
                // Compared as JSON values, so spacing and the way an escape was written do not
                // matter.
                EXPECT_EQ(answer.value, Json::parse(entry.read));
            } else {
                // Ends the test if the call was accepted, because the lines below read the answer
                // as a string, which an accepted value need not be.
                ASSERT_FALSE(answer.ok) << answer.value;
                auto refusal = answer.value.get<std::string>();
                EXPECT_TRUE(refusal.starts_with("invalid args `value` for command `probe_kind`: ")) << refusal;
                // Only a part of the refusal has to match, since some rows give just its telling
                // words, such as "missing field `h`".
                EXPECT_NE(refusal.find(entry.reason), std::string::npos) << refusal;
            }
        }
    }
}

// A body that reads a large value in pieces reads it from the text its call came in,
// which is no value until asked for; from a call whose arguments are a value there is
// no text, and it reads the value.
TEST(CommandSet, an_any_json_argument_of_a_text_call_is_its_text_until_read)
{
    Param const params[] = { { "doc", Kind::AnyJson, {} }, { "name", Kind::Text, {} } };
    CommandSpec const definition[] = { { "pieces", params, Mode::Sync, Owner::Bridge } };
    CommandSet dispatcher(definition);
    MUST(dispatcher.bind("pieces", probe_body));
    g_body = [](Arguments& arguments) -> CommandResult {
        Json seen = Json::object();
        // Empty when the call's arguments came as a value, which the second call below turns into
        // a null "text". It is read before json() so that the test sees the text as it is ahead of
        // any parsing.
        auto text = arguments.json_text("doc");
        seen["text"] = text ? Json(std::string(*text)) : Json();
        seen["value"] = arguments.json("doc");
        seen["name"] = arguments.text("name");
        return seen;
    };
    Fixture fixture;
    std::string message = R"({"args":{"name":"n","doc": {"b": [1, 2]} }})";
    // The prefix {"args": is 8 bytes long, so the arguments start at index 8. The length leaves
    // out those 8 and the outer closing brace, 9 bytes together.
    ArgumentsText text { message, 8, message.size() - 9 };
    // The text keeps the sender's inner spacing, {"b": [1, 2]}, but neither the space before the
    // value nor the one after it.
    EXPECT_EQ(fixture.answer(dispatcher, "pieces", std::move(text)).value,
        Json::parse(R"({"text":"{\"b\": [1, 2]}","value":{"b":[1,2]},"name":"n"})"));
    EXPECT_EQ(fixture.answer(dispatcher, "pieces", args(R"({"name":"n","doc":{"b":[1,2]}})")).value,
        Json::parse(R"({"text":null,"value":{"b":[1,2]},"name":"n"})"));
}

// A body done with a large value's text lets the line go before it makes its answer; the
// text arguments were copied out and stay, the any-JSON ones read as absent.
TEST(CommandSet, a_body_lets_its_calls_text_go_and_keeps_its_other_arguments)
{
    Param const params[] = { { "doc", Kind::AnyJson, {} }, { "name", Kind::Text, {} } };
    CommandSpec const definition[] = { { "pieces", params, Mode::Sync, Owner::Bridge } };
    CommandSet dispatcher(definition);
    MUST(dispatcher.bind("pieces", probe_body));
    g_body = [](Arguments& arguments) -> CommandResult {
        Json seen = Json::object();
        // Copied into a string at once, since the text it is read from is let go on the next line.
        seen["doc"] = std::string(*arguments.json_text("doc"));
        // The message is 43 bytes long, and letting it go reports at least 40 of them. The second
        // call reports 0, as nothing is left to let go.
        seen["let_go"] = arguments.let_text_go() >= 40;
        seen["again"] = arguments.let_text_go();
        seen["text_after"] = arguments.json_text("doc").has_value();
        // doc existed only as a part of the text, so it now counts as missing although the page
        // sent it. A body must take what it needs from such arguments before it calls let_text_go;
        // name is still readable on the next line.
        seen["present_after"] = arguments.present("doc");
        seen["name"] = arguments.text("name");
        return seen;
    };
    Fixture fixture;
    std::string message = R"({"args":{"name":"n","doc": {"b": [1, 2]} }})";
    ArgumentsText text { message, 8, message.size() - 9 };
    EXPECT_EQ(fixture.answer(dispatcher, "pieces", std::move(text)).value,
        Json::parse(R"({"doc":"{\"b\": [1, 2]}","let_go":true,"again":0,"text_after":false,"present_after":false,
                        "name":"n"})"));
}

TEST(CommandSet, the_first_failure_ends_decoding_and_the_body_never_runs)
{
    Param const params[] = { { "first", Kind::Text }, { "second", Kind::U64 }, { "third", Kind::Boolean } };
    CommandSpec const definition[] = { { "three_args", params, Mode::Sync, Owner::Bridge } };
    CommandSet dispatcher(definition);
    MUST(dispatcher.bind("three_args", probe_body));
    g_body = [](Arguments&) -> CommandResult { return Json(); };
    Fixture fixture;
    // The counter is shared by the tests of this program, so it has to start from 0 here for the
    // checks below to mean anything.
    g_runs = 0;

    // Two arguments are wrong here, -1 for second and a string for third, and only second is
    // reported: parameters are decoded in the order in which they are declared, not by a pass that
    // collects failures.
    auto answer = fixture.answer(dispatcher, "three_args", args(R"({"first":"a","second":-1,"third":"x"})"));
    EXPECT_EQ(
        answer.value, messages::invalid_arguments("three_args", "second", "invalid value: integer `-1`, expected u64"));
    // With second in order, decoding gets as far as third and reports it as missing. The refusal
    // for a missing key is wrapped in the same "invalid args" text as a wrong value.
    answer = fixture.answer(dispatcher, "three_args", args(R"({"first":"a","second":1})"));
    EXPECT_EQ(
        answer.value, messages::invalid_arguments("three_args", "third", messages::missing_key("three_args", "third")));
    EXPECT_EQ(g_runs, 0);

    // Keys that no parameter names are ignored.
    answer = fixture.answer(dispatcher, "three_args", args(R"({"first":"a","second":1,"third":true,"fourth":[]})"));
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(g_runs, 1);
}

TEST(CommandSet, integers_built_in_code_decode_like_parsed_ones)
{
    Param const params[] = { { "r", Kind::Byte }, { "port", Kind::OptionalU16 }, { "count", Kind::U64 } };
    CommandSpec const definition[] = { { "numbers", params, Mode::Sync, Owner::Bridge } };
    CommandSet dispatcher(definition);
    MUST(dispatcher.bind("numbers", probe_body));
    g_body = [](Arguments& arguments) -> CommandResult {
        return Json { arguments.unsigned_integer("r"), *arguments.optional_unsigned_integer("port"),
            arguments.unsigned_integer("count") };
    };
    Fixture fixture;
    // The JSON parser stores integers that are not negative as unsigned, while int64_t values and
    // int literals given in code are stored as signed. Decoding must go by the value and not by
    // that storage, or 200 would be refused for a Byte.
    Json payload = { { "r", int64_t(200) }, { "port", 8080 }, { "count", int64_t(0) } };
    // Guards the setup: if r were stored as unsigned, the case would be the same as a parsed one
    // and prove nothing.
    ASSERT_TRUE(payload["r"].is_number_integer() && !payload["r"].is_number_unsigned());
    EXPECT_EQ(fixture.answer(dispatcher, "numbers", payload).value, (Json { 200, 8080, 0 }));
    // The sign still counts for signed storage: -200 is refused by range, in the words used for a
    // parsed number.
    payload["r"] = int64_t(-200);
    EXPECT_EQ(fixture.answer(dispatcher, "numbers", payload).value,
        messages::invalid_arguments("numbers", "r", "invalid value: integer `-200`, expected u8"));
}

TEST(CommandSet, payload_shapes_other_than_an_object)
{
    Param const required[] = { { "name", Kind::Text } };
    Param const optional[] = { { "name", Kind::OptionalText }, { "app", Kind::AppHandle } };
    Param const injected[] = { { "app", Kind::AppHandle }, { "request", Kind::RawRequest } };
    CommandSpec const specs[] = {
        { "needs_a_name", required, Mode::Sync, Owner::Bridge },
        { "may_take_a_name", optional, Mode::Sync, Owner::Bridge },
        { "reads_the_request", injected, Mode::Sync, Owner::Bridge },
        { "takes_nothing", {}, Mode::Sync, Owner::Bridge },
    };
    CommandSet dispatcher(specs);
    for (auto const& definition : specs)
        MUST(dispatcher.bind(definition.name, probe_body));
    g_body = [](Arguments& arguments) -> CommandResult {
        // One body is bound to all four commands, so it asks for the command's name to know which
        // parameter it may read.
        if (arguments.command() == "may_take_a_name")
            return arguments.present("name") ? Json(arguments.text("name")) : Json("none");
        // Null unless the command declares a RawRequest parameter. takes_nothing is also called
        // with bytes below and must get past this line to answer "ran".
        if (auto const* raw = arguments.raw_request())
            return Json { { "bytes", raw->body.size() }, { "name", raw->headers.at("x-file-name") } };
        return Json("ran");
    };
    Fixture fixture;

    // JSON that is not an object: every key counts as absent.
    for (char const* text : { "[]", "\"name\"", "null", "[\"a\"]", "3" }) {
        SCOPED_TRACE(text);
        auto answer = fixture.answer(dispatcher, "needs_a_name", args(text));
        EXPECT_EQ(answer.value,
            messages::invalid_arguments("needs_a_name", "name", messages::missing_key("needs_a_name", "name")));
        answer = fixture.answer(dispatcher, "may_take_a_name", args(text));
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.value, "none");
        answer = fixture.answer(dispatcher, "takes_nothing", args(text));
        EXPECT_EQ(answer.value, "ran");
    }

    // Raw bytes: refused by any command with a JSON parameter, optional ones too, and
    // handed to a command that reads the request.
    RawPayload raw { { 1, 2, 3 }, { { "x-file-name", "a.pdf" } } };
    auto answer = fixture.answer(dispatcher, "needs_a_name", raw);
    EXPECT_EQ(answer.value, messages::invalid_arguments("needs_a_name", "name", messages::raw_payload_not_json()));
    answer = fixture.answer(dispatcher, "may_take_a_name", raw);
    EXPECT_EQ(answer.value, messages::invalid_arguments("may_take_a_name", "name", messages::raw_payload_not_json()));
    answer = fixture.answer(dispatcher, "reads_the_request", raw);
    EXPECT_EQ(answer.value, (Json { { "bytes", 3 }, { "name", "a.pdf" } }));
    answer = fixture.answer(dispatcher, "takes_nothing", raw);
    EXPECT_EQ(answer.value, "ran");
}

TEST(CommandSet, an_unbound_command_decodes_its_arguments_before_it_answers_not_available)
{
    Param const params[] = { { "name", Kind::Text } };
    CommandSpec const definition[] = { { "later_feature", params, Mode::Sync, Owner::Bridge } };
    // Nothing is bound on purpose. The first call must still be refused for its missing name, and
    // only a call with sound arguments is told that the command is not available, so a page gets
    // the same argument errors before and after a feature is bound.
    CommandSet dispatcher(definition);
    Fixture fixture;

    auto answer = fixture.answer(dispatcher, "later_feature", args("{}"));
    EXPECT_EQ(answer.value,
        messages::invalid_arguments("later_feature", "name", messages::missing_key("later_feature", "name")));
    answer = fixture.answer(dispatcher, "later_feature", args(R"({"name":"x"})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "later_feature is not available in this build");
}

TEST(CommandSet, a_record_without_a_reader_is_refused)
{
    Param const params[] = { { "config", Kind::Record, "TunnelConfig" } };
    CommandSpec const definition[] = { { "configure", params, Mode::Sync, Owner::Tunnel } };
    // No set_checks call follows, so the set has no way to look up a reader for TunnelConfig. The
    // body is bound, yet it must not run with a record that nobody has checked, and g_runs stays
    // 0.
    CommandSet dispatcher(definition);
    MUST(dispatcher.bind("configure", probe_body));
    g_body = [](Arguments&) -> CommandResult { return Json(); };
    Fixture fixture;
    g_runs = 0;
    auto answer = fixture.answer(dispatcher, "configure", args(R"({"config":{}})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(g_runs, 0);
}

namespace {
// Empty because only its type matters: a state is registered and held by type, and the name in the
// parameter is tied to that type.
struct ExampleState { };
}

TEST(CommandSet, managed_state_must_be_registered_and_held)
{
    Param const params[] = { { "peerId", Kind::Text }, { "state", Kind::ManagedState, "ExampleState" } };
    CommandSpec const definition[] = { { "uses_state", params, Mode::Sync, Owner::Tunnel } };
    CommandSet dispatcher(definition);
    MUST(dispatcher.bind("uses_state", probe_body));
    g_body = [](Arguments&) -> CommandResult { return Json("ran"); };
    Fixture fixture;
    // The same refusal is expected at three stages: with no state check set, with the check set
    // but the name unregistered, and with the name registered but no instance held by the app.
    // Only when all three are in place does the body run.
    auto refused = messages::invalid_arguments("uses_state", "state", messages::missing_state("ExampleState"));

    // No state check at all.
    EXPECT_EQ(fixture.answer(dispatcher, "uses_state", args(R"({"peerId":"p"})")).value, refused);
    // A missing JSON key is reported before the state.
    EXPECT_EQ(fixture.answer(dispatcher, "uses_state", args("{}")).value,
        messages::invalid_arguments("uses_state", "peerId", messages::missing_key("uses_state", "peerId")));

    // From here on the set can ask about states, but the name still leads to no type.
    dispatcher.set_checks({ .states = managed_state_present });
    EXPECT_EQ(fixture.answer(dispatcher, "uses_state", args(R"({"peerId":"p"})")).value, refused);
    // Ties the name to the type without creating an instance; manage() below gives the app the
    // object itself.
    register_managed_state<ExampleState>("ExampleState");
    EXPECT_EQ(fixture.answer(dispatcher, "uses_state", args(R"({"peerId":"p"})")).value, refused);
    fixture.test_app.app().manage(std::make_shared<ExampleState>());
    EXPECT_EQ(fixture.answer(dispatcher, "uses_state", args(R"({"peerId":"p"})")).value, "ran");
}

TEST(CommandSet, failures_of_a_body_become_rejections)
{
    CommandSpec const definition[] = { { "fails", {}, Mode::Sync, Owner::Bridge } };
    CommandSet dispatcher(definition);
    MUST(dispatcher.bind("fails", probe_body));
    Fixture fixture;

    // An error returned by a body becomes the rejection with its message unchanged, with no
    // "invalid args" in front. The exception further down is treated alike: what() becomes the
    // answer.
    g_body = [](Arguments&) -> CommandResult { return make_error("Upload state unavailable"); };
    auto answer = fixture.answer(dispatcher, "fails", args("{}"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Upload state unavailable");

    g_body = [](Arguments&) -> CommandResult { throw std::runtime_error("disk on fire"); };
    answer = fixture.answer(dispatcher, "fails", args("{}"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "disk on fire");

    // A value the JSON writer cannot write (a text that is not UTF-8, as a value or a key).
    g_body = [](Arguments&) -> CommandResult { return Json { { "list", { "ok", "bad \xff" } } }; };
    // The body succeeds here and the failure comes only when its result is written as text. The
    // byte 0xFF occurs nowhere in valid UTF-8, and the call must still end in a rejection and not
    // be left open.
    answer = fixture.answer(dispatcher, "fails", args("{}"));
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find("invalid UTF-8 byte"), std::string::npos) << answer.value;
    // The byte 0xC3 opens a two-byte character that never gets its second byte, this time in a
    // key.
    g_body = [](Arguments&) -> CommandResult { return Json { { "\xc3", 1 } }; };
    answer = fixture.answer(dispatcher, "fails", args("{}"));
    EXPECT_FALSE(answer.ok);
}

TEST(CommandSet, task_commands_answer_from_their_tasks_each_call_once)
{
    Param const params[] = { { "n", Kind::U64 } };
    CommandSpec const specs[] = {
        { "task_command", params, Mode::Task, Owner::Bridge },
        { "blocking_command", params, Mode::Blocking, Owner::Bridge },
    };
    CommandSet dispatcher(specs);
    MUST(dispatcher.bind("task_command", probe_body));
    MUST(dispatcher.bind("blocking_command", probe_body));
    // Both calls of a command are in flight together: each waits until the other has
    // started, which only works when they run side by side.
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    // Captures locals by reference. The fixture is declared after them and so is destroyed first,
    // and the test waits for its answers before it ends.
    g_body = [&](Arguments& arguments) -> CommandResult {
        std::unique_lock lock(mutex);
        ++started;
        cv.notify_all();
        // The count is even after the second and the fourth start. A waiter that wakes late and
        // sees 3 goes back to waiting until the fourth call arrives. The limit of 5 s turns calls
        // that run one after another into an error answer and not into a hang.
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return started % 2 == 0; }))
            return make_error("ran alone");
        return Json(arguments.unsigned_integer("n"));
    };
    Fixture fixture;

    std::vector<InvokeCall> calls;
    calls.push_back(fixture.test_app.call("task_command", args(R"({"n":1})")));
    calls.push_back(fixture.test_app.call("task_command", args(R"({"n":2})")));
    calls.push_back(fixture.test_app.call("blocking_command", args(R"({"n":3})")));
    calls.push_back(fixture.test_app.call("blocking_command", args(R"({"n":4})")));
    // Lacks its argument, so it is refused before the body and never adds to started; otherwise
    // the count would end at 5 and the even test above could fail.
    calls.push_back(fixture.test_app.call("task_command", args("{}")));
    for (auto& call : calls) {
        EXPECT_TRUE(dispatcher.invoke(call));
        // The task owns the call now.
        EXPECT_FALSE(call.responder.pending());
    }
    auto answers = fixture.test_app.backend().wait_for(5);
    ASSERT_EQ(answers.size(), 5u);
    // Sorted by id because the answers of tasks arrive in no fixed order. emplace refuses an id
    // that is already there, which would mean that one call was answered twice.
    std::map<uint64_t, Json> by_id;
    for (auto const& answer : answers)
        EXPECT_TRUE(by_id.emplace(answer.id, answer.value).second) << "answered twice: " << answer.id;
    // Ids follow the order in which the calls were made, so the call with id 1 is the one that
    // sent n = 1, and the call without n is number 5.
    EXPECT_EQ(by_id[1], 1);
    EXPECT_EQ(by_id[2], 2);
    EXPECT_EQ(by_id[3], 3);
    EXPECT_EQ(by_id[4], 4);
    EXPECT_EQ(by_id[5], messages::invalid_arguments("task_command", "n", messages::missing_key("task_command", "n")));
}

namespace {
std::optional<std::function<void(CommandResult)>> s_kept;

// Hands its completion to whoever calls it later, as the page's fetch calls do.
Task<CommandResult> answered_later(Arguments&)
{
    // Moves the completion out to s_kept and returns without calling it, so the coroutine stays
    // suspended until the test calls it.
    auto keep = [](std::function<void(CommandResult)> done) { s_kept = std::move(done); };
    co_return co_await completion_of<CommandResult>(std::move(keep));
}

Task<CommandResult> never_answered(Arguments&)
{
    // The unnamed parameter is destroyed when the lambda returns, so the completion is gone
    // without having been called.
    auto drop = [](std::function<void(CommandResult)>) {};
    co_return co_await completion_of<CommandResult>(std::move(drop));
}
} // namespace

TEST(CommandSet, a_sync_task_answers_once_from_its_completion_on_the_thread_that_calls_it)
{
    CommandSpec const definition[]
        = { { "later", {}, Mode::Sync, Owner::Bridge }, { "dropped", {}, Mode::Sync, Owner::Bridge } };
    CommandSet dispatcher(definition);
    MUST(dispatcher.bind("later", answered_later));
    MUST(dispatcher.bind("dropped", never_answered));
    Fixture fixture;

    auto call = fixture.test_app.call("later");
    uint64_t id = call.responder.call_id();
    // Ends the test if the command was not found, since the completion is called through s_kept
    // below and only a started body fills it.
    ASSERT_TRUE(dispatcher.invoke(call));
    // A Sync body has begun its wait before the call returns.
    ASSERT_TRUE(s_kept.has_value());
    (*s_kept)(CommandResult(Json("done")));
    // Lets the used completion go, so that the static does not hold on to it after the fixture and
    // the dispatcher are gone.
    s_kept.reset();
    auto answer = fixture.test_app.answer_of(id);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, "done");

    // A completion dropped uncalled still rejects, so no page waits for ever.
    auto dropped = fixture.answer(dispatcher, "dropped", args("{}"));
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.value, "the command ended without an answer");
}

namespace {
// Waits once on the blocking pool, then reads its arguments again: they must have stayed
// valid across the wait. Each wait ends on the task's own sequence, when it has one.
Task<CommandResult> waiting_body(Arguments& arguments)
{
    // The runtime, the sequence and the arguments are used on both sides of a wait, so they must
    // outlive each suspension of this coroutine.
    auto& runtime = arguments.app().runtime();
    auto sequence = co_await this_sequence();
    // A body started from a Sync command may have no sequence of its own. One is made for it then,
    // so that run_blocking has somewhere to deliver the result.
    auto reply_on = sequence ? *sequence : runtime.make_sequence();
    // The lambda captures by reference, which holds because reply_on and runtime live in the
    // coroutine's frame and the frame stays while the wait is pending.
    auto waited = co_await completion_of<std::string>([&](std::function<void(std::string)> done) {
        runtime.run_blocking([] { return std::string("waited"); }, reply_on, std::move(done));
    });
    // Checked only when the task had a sequence at the start. Resuming elsewhere would let its
    // code run beside other work of the same sequence.
    if (sequence && !sequence->is_current())
        co_return make_error("resumed off its sequence");
    // Read after the wait on purpose: if the arguments had gone when invoke returned, this line
    // would read freed memory.
    auto const& how = arguments.text("how");
    if (how == "error")
        co_return make_error("refused after the wait");
    if (how == "throw")
        throw std::runtime_error("broken after the wait");
    // Waits for a completion that is dropped at once. The frame is destroyed while suspended, so
    // the last co_return is not reached and the call is rejected because its responder went
    // unanswered.
    if (how == "drop")
        (void)co_await completion_of<int>([](std::function<void(int)>) {});
    co_return Json(waited + " " + arguments.text("name"));
}
} // namespace

TEST(CommandSet, a_task_body_is_started_by_the_server_and_settles_the_call_when_it_ends)
{
    static Param const PARAMS[] = { params::text("name"), params::text("how") };
    CommandSpec const definition[] = {
        { "waits", PARAMS, Mode::Task, Owner::Bridge },
        { "waits_from_sync", PARAMS, Mode::Sync, Owner::Bridge },
        { "waits_from_blocking", PARAMS, Mode::Blocking, Owner::Bridge },
    };
    CommandSet dispatcher(definition);
    for (auto const* name : { "waits", "waits_from_sync", "waits_from_blocking" })
        MUST(dispatcher.bind(name, waiting_body));
    Fixture fixture;

    struct Case {
        char const* how;
        bool ok;
        char const* value;
    };
    Case const cases[] = {
        { "value", true, "waited Ada" },
        { "error", false, "refused after the wait" },
        { "throw", false, "broken after the wait" },
        // The completion it waits for is dropped: the task's frame goes, and the call with it.
        { "drop", false, "the command ended without an answer" },
    };
    // Each of the three modes runs all four endings, 12 calls in all, and the expected answers do
    // not depend on the mode. "waited Ada" joins the pool's result with the name read after the
    // wait, so it covers both.
    for (auto const* command : { "waits", "waits_from_sync", "waits_from_blocking" }) {
        for (auto const& c : cases) {
            Json payload = { { "name", "Ada" }, { "how", c.how } };
            auto answer = fixture.answer(dispatcher, command, payload);
            EXPECT_EQ(answer.ok, c.ok) << command << " " << c.how;
            EXPECT_EQ(answer.value, c.value) << command << " " << c.how;
        }
    }
}

TEST(CommandSet, an_unknown_name_leaves_the_call_with_the_caller)
{
    CommandSpec const definition[] = { { "greet", {}, Mode::Sync, Owner::Bridge } };
    CommandSet dispatcher(definition);
    Fixture fixture;
    // Differs from the table's "greet" only in case, which is enough to be unknown.
    auto call = fixture.test_app.call("Greet", args("{}"));
    EXPECT_FALSE(dispatcher.invoke(call));
    // invoke returned false and must not have touched the call: the responder can still answer and
    // the command name is still in place, so the caller can try another handler or reject the call
    // itself.
    EXPECT_TRUE(call.responder.pending());
    EXPECT_EQ(call.command, "Greet");
}

TEST(CommandSet, binding_a_name_the_table_does_not_have_fails)
{
    CommandSpec const definition[] = { { "greet", {}, Mode::Sync, Owner::Bridge } };
    CommandSet dispatcher(definition);
    auto bound = dispatcher.bind("gret", probe_body);
    ASSERT_FALSE(bound.has_value());
    EXPECT_NE(bound.error().message.find("gret"), std::string::npos) << bound.error().message;
    // Index 0 is "greet", the only entry; a failed bind must not attach the body to a name that is
    // merely close.
    EXPECT_FALSE(dispatcher.is_bound(0));
    // MUST ends the process on an error, so a mistyped name cannot go unnoticed at startup.
    // EXPECT_DEATH runs the statement in a child process and looks for "VERIFY" in what it prints,
    // so this process and its dispatcher carry on.
    EXPECT_DEATH(MUST(dispatcher.bind("gret", probe_body)), "VERIFY");
}

TEST(CommandSet, a_blocking_body_does_not_delay_task_commands_on_two_workers)
{
    CommandSpec const definition[] = {
        { "slow", {}, Mode::Blocking, Owner::Bridge },
        { "quick", {}, Mode::Task, Owner::Bridge },
    };
    CommandSet dispatcher(definition);
    // Read by the slow bodies on their threads while the test thread sets it, so it is atomic.
    static std::atomic<bool> s_release { false };
    MUST(dispatcher.bind("slow", [](Arguments&) -> CommandResult {
        // Waits like a long file or database step would, for at most 5 s.
        for (int i = 0; i < 500 && !s_release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Json("slow");
    }));
    MUST(dispatcher.bind("quick", [](Arguments&) -> CommandResult { return Json("quick"); }));
    Builder builder;
    builder.runtime_options({ .workers = 2 });
    test_support::TestApp test_app(std::move(builder));

    // More slow calls than there are workers, then a quick one: it is answered while
    // every slow one still waits.
    std::vector<uint64_t> slow_ids;
    // Four slow calls against two workers: if blocking bodies took up workers, both would be busy
    // and quick would have to wait for one of them to end.
    for (int i = 0; i < 4; ++i) {
        auto call = test_app.call("slow");
        slow_ids.push_back(call.responder.call_id());
        EXPECT_TRUE(dispatcher.invoke(call));
    }
    auto quick = test_app.call("quick");
    uint64_t quick_id = quick.responder.call_id();
    EXPECT_TRUE(dispatcher.invoke(quick));
    auto answer = test_app.answer_of(quick_id);
    EXPECT_EQ(answer.value, "quick");
    // Looks at what has been answered so far, before the slow bodies are released. Only quick may
    // be there. A slow body that ran out its 500 waits of 10 ms would show up here as well.
    for (auto const& settled : test_app.backend().answers())
        EXPECT_EQ(settled.id, quick_id) << "a slow call ended before the quick one was answered";

    // Set only after the check above, since the slow bodies may finish from here on.
    s_release = true;
    for (uint64_t id : slow_ids)
        EXPECT_EQ(test_app.answer_of(id).value, "slow");
}

TEST(CommandSet, the_table_mode_alone_decides_where_a_body_runs)
{
    CommandSpec const definition[] = {
        { "on_the_caller", {}, Mode::Sync, Owner::Bridge },
        { "on_a_worker", {}, Mode::Task, Owner::Bridge },
        { "on_the_pool", {}, Mode::Blocking, Owner::Bridge },
    };
    CommandSet dispatcher(definition);
    static std::mutex s_mutex;
    static std::map<std::string, std::thread::id> s_ran_on;
    // Captures nothing and works on the two statics, so the same lambda can be bound to all three
    // commands. The lock is needed because the bodies write the map from different threads.
    auto const record = [](Arguments& arguments) -> CommandResult {
        std::lock_guard lock(s_mutex);
        s_ran_on[std::string(arguments.command())] = std::this_thread::get_id();
        return Json(nullptr);
    };
    for (auto const& command : definition)
        MUST(dispatcher.bind(command.name, record));
    Builder builder;
    // With a single worker there is just one thread on which a Task command can run, so its id can
    // be compared exactly. For the pool the test can only say which threads it is not.
    builder.runtime_options({ .workers = 1, .blocking_threads = 1, .network_threads = 1 });
    test_support::TestApp test_app(std::move(builder));
    // The runtime's one worker, as a task of its own sees it.
    std::promise<std::thread::id> worker;
    // The capture by reference holds because the test blocks on the future in the next line until
    // this task has set the value.
    test_app.app().runtime().spawn([&worker] { worker.set_value(std::this_thread::get_id()); });
    auto worker_id = worker.get_future().get();

    for (auto const& command : definition) {
        auto call = test_app.call(command.name);
        uint64_t id = call.responder.call_id();
        EXPECT_TRUE(dispatcher.invoke(call));
        // Waits for the answer before going on, so each body has made its entry in the map before
        // the map is read.
        EXPECT_TRUE(test_app.answer_of(id).ok) << command.name;
    }
    std::lock_guard lock(s_mutex);
    // at() throws for a missing name, so a body that never ran fails the test and does not compare
    // an empty id.
    EXPECT_EQ(s_ran_on.at("on_the_caller"), std::this_thread::get_id());
    EXPECT_EQ(s_ran_on.at("on_a_worker"), worker_id);
    EXPECT_NE(s_ran_on.at("on_the_pool"), worker_id);
    EXPECT_NE(s_ran_on.at("on_the_pool"), std::this_thread::get_id());
}

namespace {

// Lets every page call every plug-in command.
class GrantEveryPluginCall final : public AccessControl {
public:
    // The null result is what lets a call through, so that the refusals seen below come from
    // decoding and not from access.
    CheckResult check_plugin_call(std::string_view, Caller const&) const override { return nullptr; }
};

// A plug-in that declares the commands it is given and binds each to one body, which
// answers its arguments and the thread it ran on.
class DeclaringPlugin final : public Plugin {
public:
    explicit DeclaringPlugin(std::span<CommandSpec const> table)
        : m_commands(table)
    {
        // Binds every command in the table, so none of them can answer that it is not available.
        for (auto const& command : table)
            MUST(m_commands.bind(command.name, [](Arguments& arguments) -> CommandResult {
                // A thread id has no JSON form, so its hash is sent as a number; the test hashes
                // its own id in the same way to compare the two.
                return OrderedJson { { "first", arguments.text("first") },
                    { "second", arguments.unsigned_integer("second") },
                    { "thread", std::hash<std::thread::id>()(std::this_thread::get_id()) } };
            }));
    }
    std::string_view name() const override { return "probe"; }
    CommandSet const& commands() const override { return m_commands; }

private:
    // Holds the declarations and bodies together; commands() hands out a reference to it, so it
    // has to live as long as the plug-in.
    CommandSet m_commands;
};

} // namespace

// A plug-in command is one of the same kind of declarations as the program's own: its
// arguments are decoded before its body with the same refusals, worded for the
// command's own name, and its body runs where its mode says.
TEST(CommandSet, a_plugin_command_is_decoded_and_placed_as_a_table_command_is)
{
    Param const params[] = { { "first", Kind::Text }, { "second", Kind::U64 } };
    CommandSpec const definition[] = { { "pair", params, Mode::Blocking, Owner::Bridge } };
    CommandSet dispatcher(definition);
    MUST(dispatcher.bind("pair", probe_body));
    Builder builder;
    // The plug-in gets the same definition as the dispatcher, so a difference in the answers can
    // only come from the way the call was routed or from the body.
    builder.plugin(std::make_unique<DeclaringPlugin>(definition));
    Fixture fixture { test_support::TestApp(
        std::move(builder), { .access = std::make_shared<GrantEveryPluginCall>() }) };
    auto caller_thread = std::hash<std::thread::id>()(std::this_thread::get_id());

    // The first five are refused, in turn for a missing second, a missing first, a wrong type, a
    // value out of range and a payload that is no object. The last is accepted although it carries
    // an extra key.
    for (char const* text : { R"({"first":"a"})", R"({"second":1})", R"({"first":7,"second":1})",
             R"({"first":"a","second":-1})", R"([])", R"({"first":"a","second":2,"third":[]})" }) {
        SCOPED_TRACE(text);
        // Counts only the dispatcher's body, since the plug-in's commands are bound to a lambda of
        // their own.
        g_runs = 0;
        g_body = [](Arguments& arguments) -> CommandResult {
            return Json { { "first", arguments.text("first") }, { "second", arguments.unsigned_integer("second") } };
        };
        auto table = fixture.answer(dispatcher, "pair", args(text));
        auto plugin = fixture.test_app.invoke("plugin:probe|pair", args(text));
        EXPECT_EQ(plugin.ok, table.ok);
        if (!table.ok) {
            // The texts must be equal to the letter, so the plug-in's refusal names the command
            // "pair" and not "plugin:probe|pair".
            EXPECT_EQ(plugin.value, table.value);
            EXPECT_EQ(g_runs, 0);
            continue;
        }
        // Compared member by member, because the plug-in's answer has a thread member that the
        // other one lacks.
        EXPECT_EQ(plugin.value["first"], table.value["first"]);
        EXPECT_EQ(plugin.value["second"], table.value["second"]);
        EXPECT_NE(plugin.value["thread"], caller_thread) << "a blocking plug-in command ran on the caller";
    }
    // The same arguments as the text of a message.
    std::string message = R"({"args":{"first":"t","second":3}})";
    // Here too {"args": takes up 8 bytes and the outer closing brace one more, hence the start at
    // 8 and the length of size - 9.
    auto plugin = fixture.test_app.invoke("plugin:probe|pair", ArgumentsText { message, 8, message.size() - 9 });
    EXPECT_EQ(plugin.value["first"], "t");
    EXPECT_EQ(plugin.value["second"], 3);

    // A name the plug-in does not declare is its unknown command.
    auto unknown = fixture.test_app.invoke("plugin:probe|pear", args(R"({"first":"a","second":1})"));
    // The plug-in is found and its command is not, so the refusal names both parts, "probe" and
    // "pear".
    EXPECT_EQ(unknown.value, messages::unknown_plugin_command("probe", "pear"));
}

TEST(CommandSet, binding_a_name_a_plugin_does_not_declare_fails)
{
    CommandSpec const definition[] = { { "write_text_file", {}, Mode::Blocking, Owner::FilesAndUpload } };
    CommandSet commands(definition);
    auto body = [](Arguments&) -> CommandResult { return OrderedJson(); };
    auto bound = commands.bind("write_txt_file", body);
    ASSERT_FALSE(bound.has_value());
    EXPECT_NE(bound.error().message.find("write_txt_file"), std::string::npos) << bound.error().message;
    EXPECT_FALSE(commands.is_bound(0));
    EXPECT_DEATH(MUST(commands.bind("write_txt_file", body)), "VERIFY");
    // The failed attempt above leaves the set usable: the right name can still be bound, and only
    // then does entry 0 count as bound.
    MUST(commands.bind("write_text_file", body));
    EXPECT_TRUE(commands.is_bound(0));
}

// A command that takes the raw request reads its other arguments from the request's
// headers when it is called with bytes, as the file writes of a page do; with a JSON
// call it reads them as every command does.
TEST(CommandSet, a_raw_call_of_a_command_that_takes_the_request_brings_its_arguments_as_headers)
{
    Param const params[] = { { "path", Kind::Text }, { "rid", Kind::OptionalU64 }, { "options", Kind::OptionalAnyJson },
        { "request", Kind::RawRequest } };
    CommandSpec const definition[] = { { "write_bytes", params, Mode::Sync, Owner::Bridge } };
    CommandSet dispatcher(definition);
    MUST(dispatcher.bind("write_bytes", probe_body));
    g_body = [](Arguments& arguments) -> CommandResult {
        // Null when the command is called with JSON, so the body must test it before reading the
        // bytes; the last call below gives a null "bytes" for that reason.
        auto const* raw = arguments.raw_request();
        // rid is optional and is read only after present() says that it is there, since the
        // getter's optional would be empty. options is read without that test and comes back as
        // null when it is absent.
        return Json { { "path", arguments.text("path") },
            { "rid", arguments.present("rid") ? Json(*arguments.optional_unsigned_integer("rid")) : Json() },
            { "options", arguments.json("options") }, { "bytes", raw ? Json(raw->body.size()) : Json() } };
    };
    Fixture fixture;

    // Header values are percent-encoded and are read by the kind of their parameter.
    // %2Ftmp%2Fa%20b.txt becomes the text /tmp/a b.txt, "7" becomes the number 7, and
    // %7B%22append%22%3Atrue%7D becomes the object {"append":true}.
    RawPayload raw { { 1, 2, 3 },
        { { "path", "%2Ftmp%2Fa%20b.txt" }, { "rid", "7" }, { "options", "%7B%22append%22%3Atrue%7D" } } };
    // raw is passed as a copy, so the test can replace its headers afterwards and send the same
    // three bytes again.
    EXPECT_EQ(fixture.answer(dispatcher, "write_bytes", raw).value,
        Json::parse(R"({"path":"/tmp/a b.txt","rid":7,"options":{"append":true},"bytes":3})"));

    // A header that is no JSON is left out; a missing or mistyped one is refused as a
    // JSON member would be.
    raw.headers = { { "path", "p" }, { "options", "{nope" } };
    // "{nope" cannot be parsed, so options reads as though the header had not been sent, and the
    // call is still accepted because that parameter is optional.
    EXPECT_EQ(fixture.answer(dispatcher, "write_bytes", raw).value,
        Json::parse(R"({"path":"p","rid":null,"options":null,"bytes":3})"));
    raw.headers = { { "rid", "7" } };
    EXPECT_EQ(fixture.answer(dispatcher, "write_bytes", raw).value,
        messages::invalid_arguments("write_bytes", "path", messages::missing_key("write_bytes", "path")));
    // "-1" does parse as a number, so unlike the broken options it is not passed over but refused
    // by range, even though rid is optional.
    raw.headers = { { "path", "p" }, { "rid", "-1" } };
    EXPECT_EQ(fixture.answer(dispatcher, "write_bytes", raw).value,
        messages::invalid_arguments("write_bytes", "rid", "invalid value: integer `-1`, expected u64"));

    // The same command called with plain JSON: it is accepted although no raw request came with
    // it, and the arguments are taken from the object's members.
    EXPECT_EQ(fixture.answer(dispatcher, "write_bytes", args(R"({"path":"j","options":[1]})")).value,
        Json::parse(R"({"path":"j","rid":null,"options":[1],"bytes":null})"));
}
