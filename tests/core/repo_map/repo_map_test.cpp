/*
 * Checks how a project folder is turned into a text map and a JSON graph by running an external
 * tool. The helpers mapped() and graphed() start the asynchronous calls and wait for their answer,
 * so each test reads as plain calls. The tool is chosen through a list of finders: most tests pass
 * a fixture program or a script written on the spot, and the last one tries the default finders.
 * Folder and tool are checked before anything runs, and the tests pin the resulting messages word
 * for word.
 */
#include "core/repo_map/repo_map.h"

#include "base/json/json_record.h"
#include "base/json/json_text.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zephrin;
using namespace zephrin::repo_map;

namespace {

// ZEPHRIN_SOURCE_DIR has to be defined by the build as the path of the source tree.
std::filesystem::path const TAVO = std::filesystem::path(ZEPHRIN_SOURCE_DIR) / "tests" / "fixtures" / "tavo";

// The path is captured by value, because the finder outlives this function's argument. It is
// returned unchecked, so a test can hand over a file that cannot be run.
std::vector<ToolFinder> tool_at(std::filesystem::path path)
{
    return { [path]() -> ErrorOr<std::filesystem::path> { return path; } };
}

// The commands' asynchronous runs, turned to their end on the test's thread.
ErrorOr<records::RepoMapResult> mapped(std::string const& folder, std::vector<ToolFinder> const& finders)
{
    test_support::TurnedRuntime turned;
    return turned.wait<ErrorOr<records::RepoMapResult>>(
        [&](Sequence sequence, std::function<void(ErrorOr<records::RepoMapResult>)> done) {
            build_repo_map(turned.runtime, folder, finders, std::move(sequence), std::move(done));
        });
}

ErrorOr<Json> graphed(std::string const& folder, std::vector<ToolFinder> const& finders)
{
    test_support::TurnedRuntime turned;
    return turned.wait<ErrorOr<Json>>([&](Sequence sequence, std::function<void(ErrorOr<Json>)> done) {
        build_repo_graph(turned.runtime, folder, finders, std::move(sequence), std::move(done));
    });
}

// A project folder with two files, and room for tools of the test's own.
struct Project {
    test_support::TempDir dir { "repo-map" };
    // Computed from dir, so it must stay declared below it.
    std::filesystem::path folder = dir.path / "project";

    Project()
    {
        test_support::write_file_text(folder / "a.txt", "a");
        test_support::write_file_text(folder / "src" / "b.cpp", "b");
    }

    // A tool that prints `out` and exits 0.
    std::filesystem::path printing_tool(std::string_view out)
    {
        // The tools lie beside the project folder, not in it, so they do not add to its files. A
        // second call overwrites both files, so one project has one printing tool at a time.
        auto script = dir.path / "tools" / "print";
        test_support::write_file_text(dir.path / "tools" / "out", out);
        // The text goes through a file and cat, so it may contain quotes, backslashes and newlines
        // without being escaped for the shell.
        test_support::write_file_text(script, "#!/bin/sh\ncat '" + (dir.path / "tools" / "out").string() + "'\n");
        ::chmod(script.c_str(), 0755);
        return script;
    }
};

} // namespace

TEST(RepoMap, the_map_is_what_the_tool_prints_with_the_count_from_its_summary)
{
    Project project;
    auto result = mapped(project.folder.string(), tool_at(TAVO));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(json::to_text(json::to_ordered_value(*result)),
        R"({"ok":true,"map":"a.txt:\nsrc/b.cpp:","fileCount":2,"message":"Mapped 2 files in the project"})");
}

TEST(RepoMap, a_failing_tool_gives_a_result_for_the_map_and_a_failure_for_the_graph)
{
    Project project;
    // The 7 in this text becomes the count in the failed map, although the project holds two
    // files: the count is read from the tool's words, not from the folder.
    test_support::ScopedEnv fail("TAVO_DOUBLE_FAIL", "broken after 7 files");
    auto map = mapped(project.folder.string(), tool_at(TAVO));
    ASSERT_TRUE(map);
    // A failing tool still gives the map's caller a value, with ok false and the reason inside;
    // the graph's caller gets an error instead.
    EXPECT_EQ(*map, (records::RepoMapResult { false, "", 7, "Analisi non riuscita: broken after 7 files" }));
    auto graph = graphed(project.folder.string(), tool_at(TAVO));
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error().message, "Analisi del grafo non riuscita: broken after 7 files");
}

TEST(RepoMap, the_graph_is_the_one_json_value_printed_written_anew_with_sorted_keys)
{
    Project project;
    auto graph = graphed(project.folder.string(), tool_at(TAVO));
    ASSERT_TRUE(graph) << graph.error().message;
    // The ordered form keeps the order in which it receives the keys, so the text shows the order
    // inside the Json value itself.
    EXPECT_EQ(json::to_text(OrderedJson(*graph)), R"({"edges":[],"nodes":[{"id":"a.txt"},{"id":"src/b.cpp"}]})");

    struct Case {
        std::string out;
        std::string expected;
    };
    // Blank space around the value is allowed, and a value need not be an object.
    // 18446744073709551615 is 2^64 - 1 and would lose digits as a double. Of the two "b" keys the
    // last wins, giving 4.
    for (auto const& [out, expected] : std::initializer_list<Case> {
             { "\n  [1, 2.5, 18446744073709551615]\n\n", "[1,2.5,18446744073709551615]" },
             { "\"text\"", "\"text\"" },
             { R"({"b":1,"a":{"d":2,"c":3},"b":4})", R"({"a":{"c":3,"d":2},"b":4})" },
         }) {
        auto value = graphed(project.folder.string(), tool_at(project.printing_tool(out)));
        ASSERT_TRUE(value) << out << ": " << value.error().message;
        EXPECT_EQ(json::to_text(OrderedJson(*value)), expected);
    }
    // No value at all, text after a complete value, and a value cut short.
    for (auto out : { "", "{} x", "[1," }) {
        auto value = graphed(project.folder.string(), tool_at(project.printing_tool(out)));
        ASSERT_FALSE(value) << out;
        EXPECT_TRUE(value.error().message.starts_with("Output del grafo non valido: ")) << value.error().message;
        // Some reason must follow the fixed prefix; its wording is left open.
        EXPECT_GT(value.error().message.size(), std::string_view("Output del grafo non valido: ").size());
    }
}

TEST(RepoMap, the_file_count_is_the_first_plain_unsigned_32_bit_word)
{
    // No word qualifies: "-7" has a sign that is not allowed, "x7" and "7," carry other
    // characters, and 4294967296 is one more than 32 bits hold. The answer is then 0.
    EXPECT_EQ(file_count_of("-7 x7 7, 4294967296"), 0u);
    EXPECT_EQ(file_count_of("found +7 files"), 7u);
    // The no-break space U+00A0 separates words, so the count is 3 and not 34. The literal is
    // split because "\xA04" would be read as one longer hexadecimal escape.
    EXPECT_EQ(file_count_of("3\xC2\xA0"
                            "4"),
        3u);
    EXPECT_EQ(file_count_of("4294967295"), 4294967295u);
    // A lone plus sign is not a number, so the search goes on to the next word.
    EXPECT_EQ(file_count_of("+ 12"), 12u);
    EXPECT_EQ(file_count_of(""), 0u);
}

TEST(RepoMap, folder_and_tool_checks_come_first_and_start_nothing)
{
    Project project;
    test_support::write_file_text(project.dir.path / "file", "x");
    struct Case {
        std::string folder;
        std::string text;
    };
    // Blank text counts as no choice, but other text is not trimmed: the leading space in the
    // third case makes a different path, which does not exist.
    for (auto const& [folder, text] : std::initializer_list<Case> { { "", "Nessuna cartella selezionata." },
             { " \t", "Nessuna cartella selezionata." },
             { " " + project.folder.string(), "La cartella selezionata non esiste." },
             { (project.dir.path / "file").string(), "La cartella selezionata non esiste." },
             { (project.dir.path / "missing").string(), "La cartella selezionata non esiste." } }) {
        auto map = mapped(folder, tool_at(TAVO));
        ASSERT_FALSE(map) << folder;
        EXPECT_EQ(map.error().message, text);
    }

    auto none = graphed(project.folder.string(), {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, NO_TOOL_TEXT);

    // Written without an execute bit, so the folder and the finder pass and only starting the tool
    // fails, with EACCES (13).
    auto not_executable = project.dir.path / "file";
    auto refused = mapped(project.folder.string(), tool_at(not_executable));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Impossibile avviare la CLI: Permission denied (os error 13)");
}

TEST(RepoMap, the_assistant_shipped_among_the_resources_is_found_first)
{
    test_support::TempDir dir;
    // Pointing both variables into the empty temporary folder keeps a tool installed under the
    // user's own folders from being found.
    test_support::ScopedEnv home("HOME", dir.path.string());
    test_support::ScopedEnv data("XDG_DATA_HOME", (dir.path / "data").string());
    auto resources = dir.path / "app";
    EXPECT_EQ(resolve_repo_tool(default_tool_finders(resources)).error().message, NO_TOOL_TEXT);
    // An empty file without an execute bit is enough, as finding the tool does not include trying
    // to run it.
    test_support::write_file_text(resources / "cli" / "tavo", "");
    EXPECT_EQ(resolve_repo_tool(default_tool_finders(resources)), resources / "cli" / "tavo");
}
