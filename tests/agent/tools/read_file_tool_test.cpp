/*
 * Checks file reading in three layers: the rendering of bytes into numbered lines, the conversion
 * of JSON arguments into numbers, and whole calls of the tool on files in a temporary workspace.
 * Offset and limit travel as doubles throughout, so fractions, NaN and negative values reach the
 * renderer and have defined results there. Small helpers rebuild the expected numbering, which
 * lets the tests with thousands of lines compare complete output, including the notice that says
 * where to continue.
 */
#include "agent/tools/read_file_tool.h"

#include "file_tool_fixture.h"

#include <cmath>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

constexpr double ALL = READ_FILE_MAX_LINES;

// Pads the number to six columns. The size is tested first because it is unsigned: for a
// seven-digit number, `6 - size` would wrap round to a huge count.
std::string numbered(int number, std::string_view line)
{
    std::string text = std::to_string(number);
    return std::string(text.size() < 6 ? 6 - text.size() : 0, ' ') + text + "\t" + std::string(line);
}

// Puts breaks between the lines and none after the last. A final break would count as one more,
// empty line and shift each "more lines" number by one.
std::string lines_of(int count, std::string_view line)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += '\n';
        text += line;
    }
    return text;
}

std::string numbered_lines(int first, int last, std::string_view line)
{
    std::string text;
    for (int number = first; number <= last; ++number) {
        if (number > first)
            text += '\n';
        text += numbered(number, line);
    }
    return text;
}

// Offset and limit are doubles so that a case can hold NaN or 2.5.
struct RenderCase {
    char const* what;
    std::string bytes;
    double offset;
    double limit;
    std::string expected;
};

TEST(FormatReadResult, numbers_lines_and_keeps_line_ends_and_bytes_as_they_are)
{
    std::vector<RenderCase> const cases = {
        { "empty file", "", 1, ALL, "     1\t" },
        { "final line break", "a\nb\n", 1, ALL, "     1\ta\n     2\tb\n     3\t" },
        { "CRLF", "a\r\nb", 1, ALL, "     1\ta\r\n     2\tb" },
        { "byte-order mark", "\xEF\xBB\xBFx", 1, ALL, "     1\t\xEF\xBB\xBFx" },
        { "invalid UTF-8",
            "a\xFF"
            "b",
            1, ALL,
            "     1\ta\xEF\xBF\xBD"
            "b" },
        { "offset 0", "a\nb", 0, ALL, "     1\ta\n     2\tb" },
        { "negative offset", "a\nb", -5, ALL, "     1\ta\n     2\tb" },
        { "offset past the end", "a\nb", 9, ALL, "(empty file)" },
        { "limit 3 of 10", lines_of(10, "x"), 1, 3,
            numbered_lines(1, 3, "x") + "\n[7 more lines — use offset=4 to continue]" },
        { "limit 0", lines_of(10, "x"), 1, 0, "(empty file)\n[10 more lines — use offset=1 to continue]" },
        { "offset and limit", lines_of(10, "x"), 4, 2,
            numbered_lines(4, 5, "x") + "\n[5 more lines — use offset=6 to continue]" },
        { "NaN offset", "a\nb", std::nan(""), ALL, "(empty file)" },
        { "fractional offset", "a\nb\nc", 2.5, ALL, "   2.5\tb\n   3.5\tc" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_read_result(c.bytes, c.bytes.size(), c.offset, c.limit), c.expected) << c.what;
}

TEST(FormatReadResult, a_nul_among_the_first_4096_bytes_gives_the_binary_notice_with_the_given_size)
{
    // The length is given because the literal would otherwise end at its first NUL. The size
    // passed below is 123 and not 4, which shows that the notice prints the argument and not the
    // length of the bytes.
    std::string utf16 = std::string("h\0i\0", 4);
    EXPECT_EQ(format_read_result(utf16, 123, 1, ALL), "[binary file, 123 bytes — not shown]");

    // The NUL is byte 4097, the first one outside the range that is checked, so the file is shown
    // as text.
    std::string late_nul = std::string(4096, 'a') + std::string(1, '\0');
    EXPECT_EQ(format_read_result(late_nul, late_nul.size(), 1, ALL).substr(0, 8), "     1\ta");
}

TEST(FormatReadResult, a_window_holds_at_most_2000_lines_and_names_where_to_continue)
{
    // Each line takes 7 + 4 + 1 = 12 units, so 2,000 lines need 24,000 and stay below the
    // character cap. The line cap is therefore the one that stops the window.
    std::string file = lines_of(3000, "abcd");
    EXPECT_EQ(format_read_result(file, file.size(), 1, ALL),
        numbered_lines(1, 2000, "abcd") + "\n[1000 more lines — use offset=2001 to continue]");
    EXPECT_EQ(format_read_result(file, file.size(), 1, 5000), format_read_result(file, file.size(), 1, ALL));
}

TEST(FormatReadResult, a_negative_limit_counts_from_the_back_and_only_the_character_cap_stops_it)
{
    std::string file = lines_of(3000, "x");
    // Each line takes 8 units and a line break: 2777 lines fit in 25,000 units.
    EXPECT_EQ(format_read_result(file, file.size(), 1, -1),
        numbered_lines(1, 2777, "x") + "\n[223 more lines — use offset=2778 to continue]");
    // Ten lines less 7 leaves the first three. 19 is the byte count of the file: ten letters and
    // nine breaks.
    EXPECT_EQ(format_read_result(lines_of(10, "x"), 19, 1, -7),
        numbered_lines(1, 3, "x") + "\n[7 more lines — use offset=4 to continue]");
}

TEST(FormatReadResult, long_lines_are_cut_and_the_window_stops_before_the_line_that_would_pass_the_cap)
{
    std::string one = std::string(30000, 'y');
    EXPECT_EQ(format_read_result(one, one.size(), 1, ALL), numbered(1, std::string(2000, 'y') + "… [line truncated]"));

    // A cut line takes 7 + 2000 + 18 units and a line break: 12 of them fit.
    std::string many = lines_of(20, std::string(3000, 'z'));
    // The mark is 18 characters long and is added after the 2,000 that are kept. A thirteenth such
    // line would bring the window to more than 26,000 units, past the cap of 25,000.
    std::string cut = std::string(2000, 'z') + "… [line truncated]";
    EXPECT_EQ(format_read_result(many, many.size(), 1, ALL),
        numbered_lines(1, 12, cut) + "\n[8 more lines — use offset=13 to continue]");

    // A character above U+FFFF counts two units and is never split.
    std::string wide = std::string(1999, 'a') + "\xF0\x9F\x98\x80";
    // 1,999 letters and a character of two units make 2,001, one too many. Keeping half of the
    // pair would fill the line exactly, so the whole character is dropped.
    EXPECT_EQ(
        format_read_result(wide, wide.size(), 1, ALL), numbered(1, std::string(1999, 'a') + "… [line truncated]"));
}

TEST(FormatReadResult, a_seven_digit_line_number_overflows_its_field_uncut)
{
    // A million breaks make 1,000,001 lines, the last one empty. Starting there gives a number one
    // digit wider than its field.
    std::string file(1000000, '\n');
    EXPECT_EQ(format_read_result(file, file.size(), 1000001, ALL), "1000001\t");
}

TEST(ToolNumberArgument, converts_like_a_script)
{
    struct Case {
        Json value;
        double expected;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // Blanks around a number are dropped, and a byte-order mark counts as blank, so it converts
    // like an empty string to 0. "0x10" and "inf" give NaN although the C function `strtod` would
    // accept both. "1e999" is too large for a double and becomes infinity.
    std::vector<Case> const cases = {
        { nullptr, 0 },
        { true, 1 },
        { false, 0 },
        { 7.5, 7.5 },
        { " 12 ", 12 },
        { "", 0 },
        { "\xEF\xBB\xBF", 0 },
        { "1e3", 1000 },
        { "+4", 4 },
        { "-Infinity", -inf },
        { "abc", nan },
        { "0x10", nan },
        { "inf", nan },
        { "1e999", inf },
        { Json::array({ 1 }), nan },
        { Json::object(), nan },
    };
    for (auto const& c : cases) {
        double got = tool_number_argument(Json { { "n", c.value } }, "n", 99);
        // NaN is not equal to itself, so it needs its own check.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << c.value.dump();
        else
            EXPECT_EQ(got, c.expected) << c.value.dump();
    }
    // The fallback is used only when the key is missing; a null that is present gave 0 above.
    EXPECT_EQ(tool_number_argument(Json::object(), "n", 99), 99);
}

class ReadFileToolTest : public FileToolTest { };

TEST_F(ReadFileToolTest, reads_a_workspace_file_relative_to_the_working_folder)
{
    write(ws() / "src/a.txt", "one\ntwo");
    // The path resolves against the folder `src` passed as the last argument, not against the
    // workspace root.
    EXPECT_EQ(run(ReadFileTool(), { { "path", "a.txt" }, { "offset", 2 } }, ws() / "src"), "ok      2\ttwo");
}

TEST_F(ReadFileToolTest, failures_are_the_guard_texts_and_the_open_texts)
{
    std::filesystem::create_directories(ws() / "dir");
    std::string missing = (ws() / "missing.txt").string();
    // The missing file fails while its path is resolved, but a folder resolves and fails only at
    // `open`. The workspace root itself passes the path guard and gets the same folder error.
    EXPECT_EQ(run(ReadFileTool(), { { "path", "missing.txt" } }),
        "err ENOENT: no such file or directory, realpath '" + missing + "'");
    EXPECT_EQ(run(ReadFileTool(), { { "path", "dir" } }),
        "err EISDIR: illegal operation on a directory, open '" + (ws() / "dir").string() + "'");
    EXPECT_EQ(run(ReadFileTool(), { { "path", "." } }),
        "err EISDIR: illegal operation on a directory, open '" + ws().string() + "'");
    EXPECT_EQ(run(ReadFileTool(), Json::object()), "err path must not be empty.");
    EXPECT_EQ(run(ReadFileTool(), { { "path", "../outside/x" } }),
        "err path is outside the selected workspace: ../outside/x");
}

TEST_F(ReadFileToolTest, a_fifo_is_refused_without_waiting_for_a_writer)
{
    // Opening a pipe for reading normally blocks until some process opens it for writing. Nothing
    // does so here, so a plain blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((ws() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(
        run(ReadFileTool(), { { "path", "pipe" } }), "err not a regular file, open '" + (ws() / "pipe").string() + "'");
}

TEST_F(ReadFileToolTest, a_file_above_the_size_cap_is_refused_before_it_is_read)
{
    write(ws() / "big.txt", "0123456789");
    auto path = (ws() / "big.txt").string();
    // The last argument is the size cap in bytes, made small here so that no huge file is needed.
    // Ten bytes pass a cap of 10 and are refused at 9, so the cap itself is still allowed.
    EXPECT_EQ(read_file_blocking(path, ws().string(), 1, ALL, 10).value_or("failed"), "     1\t0123456789");
    auto refused = read_file_blocking(path, ws().string(), 1, ALL, 9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "File too large (os error 27), open '" + path + "'");
}

TEST_F(ReadFileToolTest, declares_its_schema_and_labels_calls_by_path)
{
    ReadFileTool tool;
    EXPECT_TRUE(tool.is_read_only());
    EXPECT_EQ(tool.parameters().dump(),
        R"({"properties":{"limit":{"description":"Maximum number of lines to read.","type":"number"},)"
        R"("offset":{"description":"1-based line number to start reading from.","type":"number"},)"
        R"("path":{"description":"Path to the file inside the selected workspace, relative to the working directory.","type":"string"}},)"
        R"("required":["path"],"type":"object"})");
    // The limits are stated in the description as text, so changing the caps in the code means
    // changing this sentence as well.
    EXPECT_NE(tool.description().find("Reads up to 2000 lines or about 25,000 characters per call"), std::string::npos);
    EXPECT_EQ(tool.summary_arg({ { "path", "src/a.txt" } }).value(), "src/a.txt");
    // Without a path the label is empty, as this tool has no default file to name.
    EXPECT_EQ(tool.summary_arg(Json::object()).value(), "");
}

} // namespace
