/*
 * Runs the glob tool on small file trees in a temporary workspace and compares the listing it
 * returns. The tests cover the cap of 200 results, the order by modification time, how patterns
 * and the starting folder select files, and which folders stay out of the listing. The local
 * helpers hide those of the base fixture: one creates a file from a relative path, the other keeps
 * text and error apart. Finding nothing is a successful result with its own text, while a path
 * outside the workspace is an error.
 */
#include "agent/tools/glob_tool.h"

#include "file_tool_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

using namespace zephrin;
using namespace zephrin::agent;
namespace fs = std::filesystem;

namespace {

class GlobToolTest : public FileToolTest {
protected:
    // Nested paths are passed without making their folders first, so the tests rely on the
    // underlying helper to create them.
    void write(std::string const& rel) const { FileToolTest::write(ws() / rel, "x"); }
    std::expected<std::string, std::string> run(Json const& arguments, std::string const& cwd = {}) const
    {
        ToolContext context;
        context.root = ws().string();
        context.cwd = cwd.empty() ? ws().string() : cwd;
        return zephrin::agent::test::model_view(GlobTool().execute(arguments, context));
    }
};

} // namespace

TEST_F(GlobToolTest, more_than_200_hits_show_the_newest_200_and_count_the_rest)
{
    // The files are created from f0 to f249 but stamped 1 to 250 seconds into the past, which
    // reverses their age. The expected order can thus come neither from creation order nor from
    // names, where f10 would precede f2.
    for (int i = 0; i < 250; ++i) {
        write("f" + std::to_string(i) + ".ts");
        // Older by index: f0 is the newest.
        fs::last_write_time(
            ws() / ("f" + std::to_string(i) + ".ts"), fs::file_time_type::clock::now() - std::chrono::seconds(i + 1));
    }
    auto result = run({ { "pattern", "*.ts" } });
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->starts_with("f0.ts\nf1.ts\n"));
    EXPECT_TRUE(result->ends_with("\nf199.ts\n[50 more matches not shown]"));
    // 200 paths and the closing count make 201 lines, and with no newline at the end that is 200
    // newlines.
    EXPECT_EQ(std::count(result->begin(), result->end(), '\n'), 200);
}

TEST_F(GlobToolTest, exactly_200_hits_give_200_lines_and_no_count)
{
    for (int i = 0; i < 200; ++i)
        write("d/f" + std::to_string(i) + ".ts");
    auto result = run({ { "pattern", "d/*.ts" } });
    ASSERT_TRUE(result.has_value());
    // The limit itself is not an overflow: 200 lines joined without a final newline hold 199
    // newlines.
    EXPECT_EQ(std::count(result->begin(), result->end(), '\n'), 199);
    EXPECT_EQ(result->find("more matches"), std::string::npos);
}

TEST_F(GlobToolTest, the_pattern_and_the_path_decide_what_is_listed)
{
    write("src/config.json");
    write("src/a/b/config.ts");
    write("x/src/config.ts");
    write("node_modules/config.js");
    write("dist/config.js");
    write(".git/config");
    write(".ssh/config");
    struct Case {
        Json arguments;
        std::string expected;
    };
    // A pattern without a slash matches at any depth, as "config.*" from src/a finds b/config.ts.
    // The brace pattern still finds nothing although src/a/b/config.ts exists, so braces are not
    // expanded into alternatives. Results are relative to the given path, a path naming a file
    // yields no matches, and a blank path means the working folder.
    Case const cases[] = {
        { { { "pattern", "*.{ts,js}" } }, "No files matched." },
        { { { "pattern", "" } }, "No files matched." },
        { { { "pattern", "config" } }, "No files matched." },
        { { { "pattern", "**/b/*" } }, "src/a/b/config.ts" },
        { { { "pattern", "config.*" }, { "path", "src/a" } }, "b/config.ts" },
        { { { "pattern", "*" }, { "path", "src/config.json" } }, "No files matched." },
        { { { "pattern", "*.json" }, { "path", " \t" } }, "src/config.json" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(run(c.arguments).value_or("failed"), c.expected) << c.arguments.dump();

    // "**" stands for zero or more folders, so both src/config.json and src/a/b/config.ts match. A
    // pattern with a slash is tied to the start of the path, which keeps x/src out.
    auto nested = run({ { "pattern", "src/**/config.*" } });
    ASSERT_TRUE(nested.has_value());
    EXPECT_NE(nested->find("src/config.json"), std::string::npos);
    EXPECT_NE(nested->find("src/a/b/config.ts"), std::string::npos);
    EXPECT_EQ(nested->find("x/src"), std::string::npos);

    auto everything = run({ { "pattern", "**" } });
    ASSERT_TRUE(everything.has_value());
    for (auto hidden_away : { "node_modules", "dist", ".git", ".ssh" })
        EXPECT_EQ(everything->find(hidden_away), std::string::npos) << hidden_away;
}

TEST_F(GlobToolTest, a_path_outside_the_workspace_fails_the_call)
{
    auto result = run({ { "pattern", "*" }, { "path", "/etc" } });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "path is outside the selected workspace: /etc");
}

TEST_F(GlobToolTest, the_tool_declares_its_name_schema_and_label)
{
    GlobTool tool;
    EXPECT_EQ(tool.name(), "glob");
    EXPECT_TRUE(tool.is_read_only());
    EXPECT_EQ(tool.summary_arg({ { "pattern", "**/*.ts" } }).value_or(""), "**/*.ts");
    // A missing pattern gives an empty label, not an absent one, which would show here as "x".
    EXPECT_EQ(tool.summary_arg(Json::object()).value_or("x"), "");
    EXPECT_EQ(tool.parameters().dump(),
        R"({"properties":{"path":{"description":"Directory to search in (default: current working directory).","type":"string"},)"
        R"("pattern":{"description":"Glob pattern to match against relative file paths.","type":"string"}},)"
        R"("required":["pattern"],"type":"object"})");
}
