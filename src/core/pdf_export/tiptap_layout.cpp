/*
 * Flattens a rich-text tree into styled paragraphs, appended in document order to a vector that
 * the caller owns. render_tiptap_node picks a handler by the node's type string; a type it doesn't
 * handle adds nothing itself but has its children rendered, which is how a wrapping node reaches
 * its blocks. Apart from code blocks and rules, the handlers draw on tiptap_plain_text, so
 * whatever is nested below a list item's child or a quote's child collapses into one line. Nothing
 * is kept between calls.
 */
#include "core/pdf_export/tiptap_layout.h"

#include "base/json/json.h"
#include "records/signing.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace zephrin::pdf_export {

namespace {

    constexpr float CODE_SIZE = 10;
    constexpr Rgb QUOTE_COLOR { 100, 100, 100 };
    constexpr Rgb CODE_COLOR { 50, 50, 50 };
    constexpr std::string_view BULLET = "\u2022 ";
    constexpr std::string_view CELL_SEPARATOR = " | ";
    constexpr size_t RULE_LENGTH = 50;

    bool has_mark(records::TiptapNode const& node, std::string_view type)
    {
        if (!node.marks)
            return false;
        return std::ranges::any_of(*node.marks, [&](auto const& mark) { return mark.type == type; });
    }

    // Empty text is appended as well: horizontal_rule and table use that for blank lines, while
    // paragraph checks before it calls.
    void add(std::vector<Paragraph>& document, std::string text, TextStyle style = {})
    {
        document.push_back({ std::move(text), style, std::nullopt });
    }

    void paragraph(std::vector<Paragraph>& document, records::TiptapNode const& node)
    {
        // Own text wins over children, and an empty own text ends here without a look at them.
        if (node.text) {
            if (node.text->empty())
                return;
            TextStyle style;
            style.bold = has_mark(node, "bold");
            style.italic = has_mark(node, "italic");
            // The size is set even without a code mark, so this style never compares equal to a
            // default TextStyle, whose size is absent.
            style.size = has_mark(node, "code") ? CODE_SIZE : DEFAULT_TEXT_SIZE;
            return add(document, *node.text, style);
        }
        if (!node.content)
            return;
        // Inline children of a paragraph touch each other; their marks are not kept.
        std::string text;
        // Children "Hel" and "lo" give "Hello"; calling tiptap_plain_text on the whole node would
        // give "Hel lo".
        for (auto const& child : *node.content)
            text += tiptap_plain_text(child);
        if (!text.empty())
            add(document, std::move(text));
    }

    void bullet_list(std::vector<Paragraph>& document, records::TiptapNode const& node)
    {
        if (!node.content)
            return;
        for (auto const& item : *node.content) {
            if (!item.content)
                continue;
            // The bullet goes on each child, not each item: an item with a paragraph and a nested
            // list gives two bulleted lines, the second holding the whole nested list joined by
            // spaces.
            for (auto const& child : *item.content)
                add(document, std::string(BULLET) + tiptap_plain_text(child));
        }
    }

    void ordered_list(std::vector<Paragraph>& document, records::TiptapNode const& node)
    {
        if (!node.content)
            return;
        // Every item counts, also one that adds no line.
        size_t number = 0;
        for (auto const& item : *node.content) {
            ++number;
            if (!item.content)
                continue;
            // The children of an item share its number, so a second item with two paragraphs gives
            // two lines that start with "2. ".
            for (auto const& child : *item.content)
                add(document, std::to_string(number) + ". " + tiptap_plain_text(child));
        }
    }

    void blockquote(std::vector<Paragraph>& document, records::TiptapNode const& node)
    {
        if (!node.content)
            return;
        for (auto const& child : *node.content) {
            TextStyle style;
            style.italic = true;
            style.color = QUOTE_COLOR;
            // Padding runs top, right, bottom, left, so this is a left indent of 20. A child
            // without text still adds its empty paragraph.
            document.push_back({ tiptap_plain_text(child), style, Padding { 0, 0, 0, 20 } });
        }
    }

    void code_block(std::vector<Paragraph>& document, records::TiptapNode const& node)
    {
        std::string text;
        if (node.content) {
            for (auto const& child : *node.content) {
                // Only direct children with their own text count. They are joined with nothing
                // between them, so line breaks come solely from the text itself.
                if (child.text)
                    text += *child.text;
            }
        }
        TextStyle style;
        style.size = CODE_SIZE;
        style.color = CODE_COLOR;
        // Appended even when the text is empty, so an empty code block still takes up a paragraph.
        document.push_back({ std::move(text), style, Padding { 5, 5, 5, 5 } });
    }

    void horizontal_rule(std::vector<Paragraph>& document)
    {
        std::string rule;
        for (size_t i = 0; i < RULE_LENGTH; ++i)
            rule += "\u2500";
        add(document, "");
        add(document, std::move(rule));
        add(document, "");
    }

    void table(std::vector<Paragraph>& document, records::TiptapNode const& node)
    {
        if (!node.content)
            return;
        for (auto const& row : *node.content) {
            if (!row.content)
                continue;
            std::string text;
            for (size_t i = 0; i < row.content->size(); ++i) {
                if (i > 0)
                    text += CELL_SEPARATOR;
                // An empty cell keeps its separators, so columns stay countable: "a", "" and "c"
                // give "a |  | c".
                text += tiptap_plain_text((*row.content)[i]);
            }
            add(document, std::move(text));
        }
        add(document, "");
    }

} // namespace

// A missing, malformed or negative level gives 24, the same as level 1, while whole numbers
// outside 1 to 5, such as 0 or 6, give 10.
float heading_size(records::TiptapNode const& node)
{
    constexpr float DEFAULT_HEADING = 24;
    if (!node.attrs || !node.attrs->is_object())
        return DEFAULT_HEADING;
    auto level = node.attrs->find("level");
    // Only a whole number counts: 2.0 and "2" are not levels.
    if (level == node.attrs->end() || !level->is_number_integer())
        return DEFAULT_HEADING;
    // Tested before the unsigned read below, where -1 would wrap to a huge number and get 10
    // instead of 24.
    if (!level->is_number_unsigned() && level->get<int64_t>() < 0)
        return DEFAULT_HEADING;
    switch (level->get<uint64_t>()) {
    case 1:
        return 24;
    case 2:
        return 20;
    case 3:
        return 16;
    case 4:
        return 14;
    case 5:
        return 12;
    default:
        return 10;
    }
}

// Recurses depth first. Empty children still bring their space: "a", "" and "b" give two spaces
// between the letters.
std::string tiptap_plain_text(records::TiptapNode const& node)
{
    if (node.text)
        return *node.text;
    if (!node.content)
        return {};
    std::string text;
    for (size_t i = 0; i < node.content->size(); ++i) {
        if (i > 0)
            text += ' ';
        text += tiptap_plain_text((*node.content)[i]);
    }
    return text;
}

void render_tiptap_node(std::vector<Paragraph>& document, records::TiptapNode const& node)
{
    auto const& type = node.type;
    if (type == "paragraph")
        return paragraph(document, node);
    if (type == "heading") {
        TextStyle style;
        style.bold = true;
        style.size = heading_size(node);
        // Inline pieces are joined with spaces here, unlike in a paragraph, and a heading without
        // text still adds an empty line.
        return add(document, tiptap_plain_text(node), style);
    }
    if (type == "bulletList")
        return bullet_list(document, node);
    if (type == "orderedList")
        return ordered_list(document, node);
    if (type == "blockquote")
        return blockquote(document, node);
    if (type == "codeBlock")
        return code_block(document, node);
    if (type == "horizontalRule")
        return horizontal_rule(document);
    if (type == "table")
        return table(document, node);
    // Text held directly by a node of another type is dropped; only its children are visited.
    if (node.content) {
        for (auto const& child : *node.content)
            render_tiptap_node(document, child);
    }
}

} // namespace zephrin::pdf_export
