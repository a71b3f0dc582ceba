/*
 * Checks the exact text that the JSON output functions and the JavaScript-style text functions
 * produce. The first half covers quoting, arrays of byte numbers, doubles and the writer's two
 * layouts; the second covers cuts by UTF-16 units, time stamps and the conversion of JSON values
 * to plain text. Most tests compare a table of inputs with literal results, while the byte numbers
 * are parsed back with nlohmann::json. The tests share no state.
 */
#include "base/json/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <regex>

using namespace zephrin;

TEST(JsonText, strings_escape_only_quote_backslash_and_control_characters)
{
    std::string out;
    json::append_quoted(out, "a\"b\\c\n\t\x01\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f/\xC3\xA9\xF0\x9F\x98\x80\"");
    out.clear();
    // The length is given because a plain C string would end at the zero byte and leave nothing to
    // escape.
    json::append_quoted(out, std::string("\0", 1));
    EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(JsonText, bytes_that_are_no_utf8_are_written_as_replacement_characters)
{
    std::string out;
    // 0xFF occurs nowhere in UTF-8 and gives one replacement character. E2 82 begins a three-byte
    // sequence that "c" breaks off, and both bytes together give one. The literal is split because
    // "b" and "c" would otherwise be read as further hex digits.
    json::append_quoted(out,
        "a\xFF"
        "b\xE2\x82"
        "c");
    EXPECT_EQ(out,
        "\"a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD"
        "c\"");
}

TEST(JsonText, bytes_become_numbers_that_read_back_to_the_same_bytes)
{
    std::string every;
    for (int value = 255; value >= 0; --value)
        every.push_back(static_cast<char>(value));
    struct Case {
        std::string prefix;
        std::string bytes;
    };
    // Lengths on either side of the 16 and 64 bytes the wide steps take, and a long run
    // past the start of a text that is not empty, with every kind of number in it.
    auto mixed = [](size_t size) {
        std::string bytes;
        // The values start 3, 10, 17 and run through 0 to 250, so numbers of one, two and three
        // digits mix and the output positions do not line up with the input's.
        for (size_t i = 0; i < size; ++i)
            bytes.push_back(static_cast<char>((i * 7 + 3) % 251));
        return bytes;
    };
    for (auto const& [prefix, bytes] : std::vector<Case> { { "[", every }, { "[7,", std::string(3, '\0') },
             { "[", std::string("\x09\x63\x64\xff", 4) }, { "[", "" }, { "[", mixed(7) }, { "[", mixed(8) },
             { "[", mixed(9) }, { "[", mixed(15) }, { "[", mixed(16) }, { "[", mixed(17) }, { "[", mixed(47) },
             { "[", mixed(63) }, { "[", mixed(64) }, { "[", mixed(65) }, { "[", mixed(143) },
             { "[" + std::string(1001, ' '), mixed(10007) } }) {
        std::string out = prefix;
        json::append_byte_numbers(out, bytes);
        // Every number is followed by a comma, the last one included, so a final 1 is needed to
        // close the array. With no bytes "[" becomes "[1]".
        out += "1]";
        // With exceptions turned off, text that is not JSON gives a discarded value, which the
        // next check reports along with the text.
        auto array = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(array.is_array()) << out;
        std::string read;
        // Skips the 7 that came with the prefix and stops before the 1 added at the end.
        for (size_t i = prefix == "[7," ? 1 : 0; i + 1 < array.size(); ++i)
            read.push_back(static_cast<char>(array[i].get<int>()));
        EXPECT_EQ(read, bytes) << out;
        // A byte takes at most three digits and a comma, and "1]" adds 2. More than that would
        // mean spare room was left in the string.
        EXPECT_LE(out.size(), prefix.size() + 4 * bytes.size() + 2);
    }
}

TEST(JsonText, doubles_use_the_shortest_digits)
{
    struct Case {
        double value;
        std::string_view text;
    };
    // Whole numbers keep ".0" as far as 1234567890123456.0, while 1e16 takes the exponent form.
    // JSON has no NaN or infinity, so both become null.
    Case const cases[] = {
        { 100.0, "100.0" },
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { 2.5, "2.5" },
        { 0.1, "0.1" },
        { 1.0 / 3, "0.3333333333333333" },
        { 1e21, "1e21" },
        { 1e16, "1e16" },
        { 1234567890123456.0, "1234567890123456.0" },
        { 1.5e-7, "1.5e-7" },
        { 0.0001, "0.0001" },
        { 12345e30, "1.2345e34" },
        { -66.6, "-66.6" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
        { std::numeric_limits<double>::infinity(), "null" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(json::format_double(c.value), c.text) << c.value;
}

TEST(JsonText, the_writer_lays_out_compact_and_pretty_text)
{
    // Both writers get the same calls, so only the layout may differ. The calls name no commas or
    // line breaks, as the writer places them itself, and empty containers stay closed on one line
    // even when pretty.
    auto build = [](json::JsonWriter& w) {
        w.begin_object();
        w.key("a");
        w.unsigned_integer(uint64_t(1));
        w.key("list");
        w.begin_array();
        w.string("x");
        w.begin_object();
        w.end_object();
        w.end_array();
        w.key("empty");
        w.begin_array();
        w.end_array();
        w.key("n");
        w.signed_integer(-5);
        w.key("big");
        // The product is 184467440737095516150, more than 64 bits hold, so the digits must come
        // from the 128-bit value.
        w.unsigned_integer(static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max()) * 10);
        w.key("f");
        w.floating(std::nan(""));
        w.end_object();
    };
    json::JsonWriter compact;
    build(compact);
    EXPECT_EQ(compact.text(), R"({"a":1,"list":["x",{}],"empty":[],"n":-5,"big":184467440737095516150,"f":null})");
    json::JsonWriter pretty(json::Layout::Pretty);
    build(pretty);
    EXPECT_EQ(pretty.text(),
        "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    {}\n  ],\n  \"empty\": [],\n  \"n\": -5,\n"
        "  \"big\": 184467440737095516150,\n  \"f\": null\n}");
}

TEST(JsonText, generic_values_are_written_with_sorted_keys)
{
    auto value = Json::parse(R"({"path":"p","content":{"z":1,"b":[true,null,1.5]}})");
    EXPECT_EQ(json::to_text(value), R"({"content":{"b":[true,null,1.5],"z":1},"path":"p"})");
}

TEST(JsText, cuts_count_utf16_units_and_never_split_a_character)
{
    std::string const text = "a\xF0\x9F\x98\x80"
                             "b"; // a, U+1F600 (two units), b
    // "a" is one unit and U+1F600 two, so a limit of 2 falls inside the pair. The character is
    // left out, and the result is shorter than the limit.
    EXPECT_EQ(js_truncate_utf16(text, 2), "a");
    EXPECT_EQ(js_truncate_utf16(text, 3), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(js_truncate_utf16(text, 0), "");
    EXPECT_EQ(js_truncate_utf16(text, 100), text);
    // The tail rounds the other way: the last 2 units begin inside the pair, and the character is
    // kept whole, so the result has three units.
    EXPECT_EQ(js_tail_utf16(text, 2),
        "\xF0\x9F\x98\x80"
        "b");
    EXPECT_EQ(js_tail_utf16(text, 3),
        "\xF0\x9F\x98\x80"
        "b");
    EXPECT_EQ(js_tail_utf16(text, 1), "b");
    EXPECT_EQ(js_tail_utf16(text, 0), "");
    EXPECT_EQ(js_tail_utf16(text, 4), text);
    EXPECT_EQ(js_tail_utf16("", 3), "");

    std::string const two_byte = "\xC3\xA9\xC3\xA9\xC3\xA9"; // three é
    for (uint64_t limit = 0; limit <= 4; ++limit) {
        auto cut = js_truncate_utf16(two_byte, limit);
        // An é is one UTF-16 unit but two bytes: a limit of 2 gives 4 bytes, and a limit of 4
        // gives all 6.
        EXPECT_EQ(cut.size(), std::min<uint64_t>(limit, 3) * 2) << limit;
        auto tail = js_tail_utf16(two_byte, limit);
        EXPECT_EQ(tail.size(), std::min<uint64_t>(limit, 3) * 2) << limit;
    }
}

TEST(JsText, iso_time_cuts_the_milliseconds)
{
    using namespace std::chrono;
    // 70900 microseconds are 70.9 ms, which must be cut to .070 and not rounded to .071.
    auto time = sys_days(year(2026) / February / 1) + hours(9) + minutes(5) + seconds(3) + microseconds(70900);
    EXPECT_EQ(js_iso_from(time_point_cast<system_clock::duration>(time)), "2026-02-01T09:05:03.070Z");
    auto now = js_now_iso();
    EXPECT_EQ(now.size(), 24u);
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << now;
}

// The import time of a trusted CA, an upload session's creation time and a tunnel's
// handshake time are all written this way.
TEST(JsText, rfc3339_times_are_utc_with_the_fewest_fraction_digits_that_hold_the_value)
{
    using namespace std::chrono;
    struct Case {
        sys_time<nanoseconds> time;
        std::string text;
    };
    auto const may_day = sys_days { year { 2024 } / 5 / 1 } + hours { 10 } + minutes { 2 } + seconds { 3 };
    auto const march = sys_days(year(2024) / 3 / 9) + hours(7) + minutes(5) + seconds(4);
    auto const epoch = sys_time<nanoseconds> {};
    // The fraction has 0, 3, 6 or 9 digits: 1000 microseconds are one millisecond and give .001,
    // while 100 nanoseconds need all nine, .000000100.
    std::vector<Case> cases = {
        { may_day, "2024-05-01T10:02:03+00:00" },
        { may_day + milliseconds { 500 }, "2024-05-01T10:02:03.500+00:00" },
        { may_day + microseconds { 123456 }, "2024-05-01T10:02:03.123456+00:00" },
        { may_day + microseconds { 1000 }, "2024-05-01T10:02:03.001+00:00" },
        { may_day + nanoseconds { 100 }, "2024-05-01T10:02:03.000000100+00:00" },
        { march, "2024-03-09T07:05:04+00:00" },
        { march + milliseconds(120), "2024-03-09T07:05:04.120+00:00" },
        { march + microseconds(5), "2024-03-09T07:05:04.000005+00:00" },
        { march + nanoseconds(100), "2024-03-09T07:05:04.000000100+00:00" },
        { epoch, "1970-01-01T00:00:00+00:00" },
        { epoch + seconds(1700000000) + milliseconds(500), "2023-11-14T22:13:20.500+00:00" },
        { epoch + seconds(1700000000) + microseconds(1), "2023-11-14T22:13:20.000001+00:00" },
        { epoch + seconds(1700000000) + nanoseconds(7), "2023-11-14T22:13:20.000000007+00:00" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(c.time)), c.text);
}

TEST(JsText, values_become_plain_text)
{
    struct Case {
        char const* json;
        std::string_view text;
    };
    // Exponents are written out and whole doubles lose their ".0". The 64-bit extremes must not
    // pass through a double, which would change their last digits. A null inside an array leaves
    // its place empty, and nested arrays run together.
    Case const cases[] = {
        { "3.0", "3" },
        { "2.5", "2.5" },
        { "1e21", "1000000000000000000000" },
        { "-7", "-7" },
        { "-0.0", "-0" },
        { "1e-7", "0.0000001" },
        { "18446744073709551615", "18446744073709551615" },
        { "-9223372036854775808", "-9223372036854775808" },
        { "true", "true" },
        { "null", "" },
        { R"("x y")", "x y" },
        { R"([1,null,"x"])", "1,,x" },
        { "[[1,2],3]", "1,2,3" },
        { "[]", "" },
        { R"({"a":1})", "[object Object]" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(js_value_to_text(Json::parse(c.json)), c.text) << c.json;
    EXPECT_EQ(js_value_to_text(nullptr), "");
}
