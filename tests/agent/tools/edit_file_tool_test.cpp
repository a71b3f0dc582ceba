/*
 * Checks text replacement at two levels. The plain tests call the replacing function and the flag
 * reader on values in memory, laid out as tables. The fixture tests run the tool on files in a
 * temporary workspace and compare the reported outcome and, where a file is at stake, what is left
 * on disk, because a refused edit must not change it. Success and failure are both flattened to
 * one string, so a single comparison covers either.
 */
#include "agent/tools/edit_file_tool.h"

#include "agent/tools/file_access.h"
#include "file_tool_fixture.h"

#include <vector>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

// Flattens the result for the table: the count, a space and the new text on success, or "err " and
// the message. Replacing "x" in "x.x" with the flag set gives "2 y.y".
std::string edited(std::string_view text, std::string_view old_text, std::string_view new_text, ReplaceAll all)
{
    auto edit = edit_replace_text(text, old_text, new_text, all);
    return edit ? std::to_string(edit->count) + " " + edit->text : "err " + edit.error().message;
}

TEST(EditReplaceText, refuses_in_order_and_replaces_non_overlapping_matches)
{
    struct Case {
        char const* text;
        char const* old_text;
        char const* new_text;
        ReplaceAll all;
        char const* expected;
    };
    // The order of the refusals matters: identical strings are reported before an empty or
    // unmatched old text, which is why "zz" for "zz" in "abc" is not "not found". In "aaa" the
    // match "aa" at 0 uses up two characters and the search goes on at 2, so there is one match
    // and no ambiguity. Line endings are not normalized, and an empty new text deletes the match.
    std::vector<Case> const cases = {
        { "abc", "zz", "zz", ReplaceAll::No, "err old_string and new_string are identical." },
        { "abc", "", "", ReplaceAll::No, "err old_string and new_string are identical." },
        { "abc", "", "x", ReplaceAll::No, "err old_string must not be empty." },
        { "abc", "zz", "y", ReplaceAll::No,
            "err old_string not found in file. Read the file and match the exact text, including whitespace." },
        { "x.x", "x", "y", ReplaceAll::No,
            "err old_string matches 2 locations. Provide a longer unique string, or set replace_all=true." },
        { "x.x", "x", "y", ReplaceAll::Yes, "2 y.y" },
        { "aaa", "aa", "B", ReplaceAll::No, "1 Ba" },
        { "a\r\nb", "a\nb", "c", ReplaceAll::No,
            "err old_string not found in file. Read the file and match the exact text, including whitespace." },
        { "one two", "two", "", ReplaceAll::No, "1 one " },
    };
    for (auto const& c : cases)
        EXPECT_EQ(edited(c.text, c.old_text, c.new_text, c.all), c.expected) << c.text << " / " << c.old_text;
}

TEST(ToolFlagArgument, counts_by_truthiness)
{
    struct Case {
        Json value;
        bool expected;
    };
    // The string "false" counts as true because it is not empty, and so do an empty array and an
    // empty object. A missing key, checked below, counts as false.
    std::vector<Case> const cases = {
        { nullptr, false },
        { false, false },
        { 0, false },
        { "", false },
        { true, true },
        { 2, true },
        { "false", true },
        { Json::array(), true },
        { Json::object(), true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(tool_flag_argument(Json { { "f", c.value } }, "f"), c.expected) << c.value.dump();
    EXPECT_FALSE(tool_flag_argument(Json::object(), "f"));
}

class EditFileToolTest : public FileToolTest { };

TEST_F(EditFileToolTest, replaces_in_place_and_names_the_count_and_the_path)
{
    write(ws() / "a.txt", "x = 1;\ny = 1;\n");
    std::string path = (ws() / "a.txt").string();
    EXPECT_EQ(run(EditFileTool(), { { "path", "a.txt" }, { "old_string", "x = 1" }, { "new_string", "x = 2" } }),
        "ok Replaced 1 occurrence(s) in " + path);
    // "= " occurs on both lines, so without the flag the edit is refused and the file keeps what
    // the first edit wrote.
    EXPECT_EQ(run(EditFileTool(), { { "path", "a.txt" }, { "old_string", "= " }, { "new_string", "=" } }),
        "err old_string matches 2 locations. Provide a longer unique string, or set replace_all=true.");
    EXPECT_EQ(test_support::read_file_text(ws() / "a.txt"), "x = 2;\ny = 1;\n");
    // The flag is the string "false", which counts as true, so both places are replaced.
    EXPECT_EQ(run(EditFileTool(),
                  { { "path", "a.txt" }, { "old_string", "= " }, { "new_string", "=" }, { "replace_all", "false" } }),
        "ok Replaced 2 occurrence(s) in " + path);
    EXPECT_EQ(test_support::read_file_text(ws() / "a.txt"), "x =2;\ny =1;\n");
}

TEST_F(EditFileToolTest, a_missing_file_fails_in_the_guard)
{
    // The relative path is resolved against the workspace before the failure is reported, and the
    // failed edit must not create the file.
    EXPECT_EQ(run(EditFileTool(), { { "path", "gone.txt" }, { "old_string", "a" }, { "new_string", "b" } }),
        "err ENOENT: no such file or directory, realpath '" + (ws() / "gone.txt").string() + "'");
    EXPECT_FALSE(std::filesystem::exists(ws() / "gone.txt"));
}

TEST_F(EditFileToolTest, bytes_that_are_not_utf8_stay_as_they_were_outside_the_edit)
{
    // None of FF, FE, 80 and the final C3 forms valid UTF-8 here. Decoding the file and encoding
    // it again would replace them, so the comparison below is byte for byte.
    std::string const before = "\xFF\xFEhead\nold line\n\x80tail\xC3";
    write(ws() / "latin.txt", before);
    EXPECT_EQ(run(EditFileTool(), { { "path", "latin.txt" }, { "old_string", "old" }, { "new_string", "new" } }),
        "ok Replaced 1 occurrence(s) in " + (ws() / "latin.txt").string());
    EXPECT_EQ(test_support::read_file_text(ws() / "latin.txt"), "\xFF\xFEhead\nnew line\n\x80tail\xC3");
}

TEST_F(EditFileToolTest, a_replacement_character_cannot_match_undecodable_bytes)
{
    // E9 followed by a space is not valid UTF-8, and the old text holds U+FFFD (EF BF BD) in its
    // place. The tool must explain this case instead of giving the plain "not found" message.
    write(ws() / "latin.txt", "caf\xE9 au lait");
    EXPECT_EQ(
        run(EditFileTool(), { { "path", "latin.txt" }, { "old_string", "caf\xEF\xBF\xBD" }, { "new_string", "tea" } }),
        "err old_string contains U+FFFD, which stands for bytes of this file that are not valid UTF-8; they "
        "cannot be matched. Replace a piece of the file without them.");
    EXPECT_EQ(test_support::read_file_text(ws() / "latin.txt"), "caf\xE9 au lait");
}

TEST_F(EditFileToolTest, a_link_inside_the_workspace_edits_its_target_and_stays_a_link)
{
    write(ws() / "real.txt", "alpha");
    // The relative target is resolved from the folder of the link. Renaming a new file over
    // alias.txt would replace the link and leave real.txt at "alpha"; the checks below rule that
    // out.
    std::filesystem::create_symlink("real.txt", ws() / "alias.txt");
    EXPECT_EQ(run(EditFileTool(), { { "path", "alias.txt" }, { "old_string", "alpha" }, { "new_string", "beta" } }),
        "ok Replaced 1 occurrence(s) in " + (ws() / "alias.txt").string());
    EXPECT_TRUE(std::filesystem::is_symlink(ws() / "alias.txt"));
    EXPECT_EQ(test_support::read_file_text(ws() / "real.txt"), "beta");
}

TEST_F(EditFileToolTest, declares_its_schema_and_asks_for_consent)
{
    EditFileTool tool;
    EXPECT_FALSE(tool.is_read_only());
    // The properties come out sorted by key, but the required list is an array and keeps its own
    // order.
    EXPECT_EQ(tool.parameters().dump(),
        R"({"properties":{"new_string":{"description":"Replacement text.","type":"string"},)"
        R"("old_string":{"description":"Exact text to replace.","type":"string"},)"
        R"("path":{"description":"Path to the file inside the selected workspace, relative to the working directory.","type":"string"},)"
        R"("replace_all":{"description":"Replace every occurrence (default false).","type":"boolean"}},)"
        R"("required":["path","old_string","new_string"],"type":"object"})");
    EXPECT_EQ(tool.summary_arg({ { "path", "a.txt" } }).value(), "a.txt");
}

} // namespace
