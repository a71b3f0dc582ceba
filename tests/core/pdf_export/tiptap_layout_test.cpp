/*
 * Feeds small JSON documents through `tiptap_node_from_value` and `render_tiptap_node` and pins
 * down the paragraphs that come out: their text, style and padding. The tests share no state;
 * `render` builds a fresh list per call, and `texts` reduces it to strings where style is not the
 * point. Two ways of joining children run through the expectations: a top-level paragraph joins
 * with nothing between, while headings, quotes, list items and table cells put a space between
 * inline children. Spacing that looks odd in the expected strings follows from that difference.
 */
#include "core/pdf_export/tiptap_layout.h"
#include "records/signing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zephrin;
using namespace zephrin::pdf_export;

namespace {

// A node that cannot be converted records a failure and yields an empty list. The check is EXPECT,
// since gtest's ASSERT macros work only in functions returning void; callers therefore assert the
// size before they index the result.
std::vector<Paragraph> render(std::string_view node_json)
{
    auto node = records::tiptap_node_from_value(Json::parse(node_json));
    EXPECT_TRUE(node) << node_json;
    std::vector<Paragraph> document;
    if (node)
        render_tiptap_node(document, *node);
    return document;
}

std::vector<std::string> texts(std::vector<Paragraph> const& document)
{
    std::vector<std::string> out;
    for (auto const& paragraph : document)
        out.push_back(paragraph.text);
    return out;
}

// The default-constructed style, expected where marks sit on the text children and not on the
// paragraph itself.
TextStyle plain() { return {}; }

// The editor's shapes: text children in a paragraph.
constexpr char const* HELLO_WORLD
    = R"({"type":"paragraph","content":[{"type":"text","text":"Hello "},{"type":"text","text":"world","marks":[{"type":"bold"}]}]})";

} // namespace

TEST(TiptapLayout, a_top_level_paragraph_joins_its_children_without_separator_and_drops_their_marks)
{
    auto document = render(HELLO_WORLD);
    ASSERT_EQ(document.size(), 1u);
    EXPECT_EQ(document[0], (Paragraph { "Hello world", plain(), std::nullopt }));
}

TEST(TiptapLayout, nested_inline_children_are_joined_with_a_space)
{
    // The first operand must be a `std::string`: `HELLO_WORLD` is a plain character pointer, and
    // two of those cannot be added.
    auto quote = std::string(R"({"type":"blockquote","content":[)") + HELLO_WORLD + "]}";
    // The first child already ends in a space and the joining space follows it, so "Hello " and
    // "world" give two spaces.
    EXPECT_EQ(texts(render(quote)), std::vector<std::string> { "Hello  world" });
    auto list = std::string(R"({"type":"bulletList","content":[{"type":"listItem","content":[)") + HELLO_WORLD + "]}]}";
    EXPECT_EQ(texts(render(list)), std::vector<std::string> { "\u2022 Hello  world" });
    auto table
        = std::string(R"({"type":"table","content":[{"type":"tableRow","content":[{"type":"tableCell","content":[)")
        + HELLO_WORLD + "]}]}]}";
    // The second, empty paragraph is the spacer that follows a rendered row.
    EXPECT_EQ(texts(render(table)), (std::vector<std::string> { "Hello  world", "" }));
}

// Here the text and marks sit on the paragraph node. Marks add up: bold with code gives size 10
// and bold together, while strike changes nothing from size 12. The last case gives marks as
// [name, attributes] pairs, which must work like the object form.
TEST(TiptapLayout, a_paragraph_with_its_own_text_takes_the_style_of_its_marks)
{
    struct Case {
        char const* marks;
        TextStyle style;
    };
    Case const cases[] = {
        { R"([{"type":"bold"},{"type":"code"}])", { 10.0f, true, false, std::nullopt } },
        { R"([{"type":"italic"}])", { 12.0f, false, true, std::nullopt } },
        { R"([{"type":"strike"}])", { 12.0f, false, false, std::nullopt } },
        // Mark types are compared exactly.
        { R"([{"type":"Bold"}])", { 12.0f, false, false, std::nullopt } },
        { R"([["bold",null],["italic",{"x":1}]])", { 12.0f, true, true, std::nullopt } },
    };
    for (auto const& each : cases) {
        auto document = render(std::string(R"({"type":"paragraph","text":"x","marks":)") + each.marks + "}");
        ASSERT_EQ(document.size(), 1u) << each.marks;
        EXPECT_EQ(document[0].style, each.style) << each.marks;
    }
}

// A bare text node, a break or an image at the top level also yields nothing. A heading or code
// block without content still yields one paragraph with empty text, carrying its full style, and
// for the code block its padding too.
TEST(TiptapLayout, empty_paragraphs_add_nothing_but_empty_headings_and_code_blocks_do)
{
    for (char const* empty : { R"({"type":"paragraph"})", R"({"type":"paragraph","text":""})",
             R"({"type":"paragraph","content":[{"type":"text","text":""}]})", R"({"type":"blockquote","content":[]})",
             R"({"type":"table"})", R"({"type":"bulletList"})", R"({"type":"text","text":"loose"})",
             R"({"type":"hardBreak"})", R"({"type":"image","attrs":{"src":"x"}})" })
        EXPECT_TRUE(render(empty).empty()) << empty;

    auto heading = render(R"({"type":"heading"})");
    ASSERT_EQ(heading.size(), 1u);
    EXPECT_EQ(heading[0], (Paragraph { "", { 24.0f, true, false, std::nullopt }, std::nullopt }));

    auto code = render(R"({"type":"codeBlock"})");
    ASSERT_EQ(code.size(), 1u);
    EXPECT_EQ(code[0], (Paragraph { "", { 10.0f, false, false, Rgb { 50, 50, 50 } }, Padding { 5, 5, 5, 5 } }));
}

// The break contributes an empty string, so only the joining rule shows: "a" + "" + "b" in the
// paragraph, but "a", space, "", space, "b" in the heading.
TEST(TiptapLayout, hard_breaks_vanish_in_a_paragraph_and_leave_two_spaces_in_a_heading)
{
    auto children = R"([{"type":"text","text":"a"},{"type":"hardBreak"},{"type":"text","text":"b"}])";
    EXPECT_EQ(texts(render(std::string(R"({"type":"paragraph","content":)") + children + "}")),
        std::vector<std::string> { "ab" });
    EXPECT_EQ(texts(render(std::string(R"({"type":"heading","content":)") + children + "}")),
        std::vector<std::string> { "a  b" });
}

TEST(TiptapLayout, heading_sizes_follow_a_whole_non_negative_level)
{
    struct Case {
        char const* attrs;
        float size;
    };
    // Levels 1 to 5 have their own sizes, and any other whole level tried here, such as 7 or 0,
    // gives 10. A level that is missing, negative, a string or a JSON float such as 2.0 falls back
    // to 24, the size of level 1, as do attributes that are not an object.
    Case const cases[] = { { R"({"level":1})", 24 }, { R"({"level":2})", 20 }, { R"({"level":3})", 16 },
        { R"({"level":4})", 14 }, { R"({"level":5})", 12 }, { R"({"level":7})", 10 }, { R"({"level":0})", 10 },
        { R"({"level":"2"})", 24 }, { R"({"level":2.0})", 24 }, { R"({"level":-1})", 24 }, { R"([2])", 24 },
        { R"({})", 24 }, { "null", 24 } };
    for (auto const& each : cases) {
        auto document = render(std::string(R"({"type":"heading","text":"h","attrs":)") + each.attrs + "}");
        ASSERT_EQ(document.size(), 1u) << each.attrs;
        EXPECT_EQ(document[0].style.size, each.size) << each.attrs;
    }
}

// The `start` attribute of 5 has no effect: numbering begins at 1. The item without content emits
// no paragraph but still uses up number 2, so the next one is 3. A bullet list nested in an item
// is flattened to "x y", without bullets of its own.
TEST(TiptapLayout, ordered_lists_number_every_item_and_repeat_the_number_per_child)
{
    auto document = render(R"({"type":"orderedList","attrs":{"start":5},"content":[
        {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"one"}]},
                                      {"type":"paragraph","content":[{"type":"text","text":"again"}]}]},
        {"type":"listItem"},
        {"type":"listItem","content":[{"type":"bulletList","content":[
            {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"x"}]}]},
            {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"y"}]}]}]}]}]})");
    EXPECT_EQ(texts(document), (std::vector<std::string> { "1. one", "1. again", "3. x y" }));
}

TEST(TiptapLayout, block_quotes_are_grey_italic_and_indented_per_child)
{
    // An empty paragraph inside a quote still produces a quoted paragraph, although the same node
    // at the top level produces none.
    auto document = render(R"({"type":"blockquote","content":[{"type":"paragraph"},{"type":"paragraph","text":"q"}]})");
    // The size stays unset here, unlike the explicit 12 of a paragraph with its own text.
    Paragraph quoted { "", { std::nullopt, false, true, Rgb { 100, 100, 100 } }, Padding { 0, 0, 0, 20 } };
    ASSERT_EQ(document.size(), 2u);
    EXPECT_EQ(document[0], quoted);
    quoted.text = "q";
    EXPECT_EQ(document[1], quoted);
}

// The line break in the result comes from the "\n" inside the first text; the hardBreak node
// between the two adds nothing, not even a separator.
TEST(TiptapLayout, a_code_block_concatenates_only_the_texts_of_its_children)
{
    auto document = render(R"({"type":"codeBlock","content":[{"type":"text","text":"int a;\n"},
        {"type":"hardBreak"},{"type":"text","text":"int b;"}]})");
    EXPECT_EQ(texts(document), std::vector<std::string> { "int a;\nint b;" });
}

TEST(TiptapLayout, a_rule_is_fifty_box_characters_between_empty_paragraphs)
{
    auto document = render(R"({"type":"horizontalRule"})");
    ASSERT_EQ(document.size(), 3u);
    EXPECT_EQ(document[0].text, "");
    // `size()` counts bytes, and U+2500 takes three bytes in UTF-8, so 50 characters make 150.
    EXPECT_EQ(document[1].text.size(), 150u);
    EXPECT_EQ(document[1].text.substr(0, 3), "\u2500");
    EXPECT_EQ(document[2].text, "");
}

TEST(TiptapLayout, table_rows_join_their_cells_and_skip_rows_without_content)
{
    // The text is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    auto cell = [](char const* text) {
        return std::string(R"({"type":"tableCell","content":[{"type":"paragraph","content":[{"type":"text","text":")")
            + text + R"("}]}]})";
    };
    auto row = [&](char const* a, char const* b, char const* c) {
        return R"({"type":"tableRow","content":[)" + cell(a) + "," + cell(b) + "," + cell(c) + "]}";
    };
    auto document = render(R"({"type":"table","content":[)" + row("a", "b", "c") + R"(,{"type":"tableRow"},)"
        + R"({"type":"tableRow","content":[]},)" + row("d", "e", "f") + "]}");
    // Two rows with cells give two texts, each followed by an empty spacer. The row lacking
    // `content` and the row with an empty array give neither text nor spacer.
    EXPECT_EQ(texts(document), (std::vector<std::string> { "a | b | c", "", "d | e | f", "" }));
}

TEST(TiptapLayout, unknown_nodes_render_their_children)
{
    // The heading lies two unknown levels down and keeps its own style, size 16 for level 3, so
    // the children are rendered as blocks and not flattened into text.
    auto document = render(R"({"type":"taskList","content":[{"type":"taskItem","content":[
        {"type":"heading","attrs":{"level":3},"text":"deep"}]}]})");
    ASSERT_EQ(document.size(), 1u);
    EXPECT_EQ(document[0], (Paragraph { "deep", { 16.0f, true, false, std::nullopt }, std::nullopt }));
}

TEST(TiptapLayout, plain_text_keeps_separators_around_empty_children)
{
    auto node = records::tiptap_node_from_value(Json::parse(
        R"({"type":"x","content":[{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}]})"));
    ASSERT_TRUE(node);
    // The empty middle child still has a separator on both sides, hence two spaces.
    EXPECT_EQ(tiptap_plain_text(*node), "a  b");
}
