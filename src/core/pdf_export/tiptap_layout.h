#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zephrin::records {
struct TiptapNode;
}

// How a rich-text document becomes a flat list of paragraphs. Every block turns into one
// or more paragraphs of a single style; inline formatting survives only on a paragraph
// that carries its own text. Pure functions; any thread.
namespace zephrin::pdf_export {

struct Rgb {
    uint8_t red { 0 };
    uint8_t green { 0 };
    uint8_t blue { 0 };
    bool operator==(Rgb const&) const = default;
};

struct TextStyle {
    // Points; the document's default (12) when absent.
    std::optional<float> size;
    bool bold { false };
    bool italic { false };
    // The PDF default (black) when absent.
    std::optional<Rgb> color;
    bool operator==(TextStyle const&) const = default;
};

// Millimetres inside the margins.
struct Padding {
    float top { 0 };
    float right { 0 };
    float bottom { 0 };
    float left { 0 };
    bool operator==(Padding const&) const = default;
};

// One left-aligned paragraph, wrapped to the width of the text area.
struct Paragraph {
    std::string text;
    TextStyle style;
    std::optional<Padding> padding;
    bool operator==(Paragraph const&) const = default;
};

constexpr float DEFAULT_TEXT_SIZE = 12;

// Appends the paragraphs of one node (and of its children) to `document`. Recursive:
// the caller bounds the depth of the tree.
void render_tiptap_node(std::vector<Paragraph>& document, records::TiptapNode const& node);

// The node's own text, or its children's plain texts joined with one space.
std::string tiptap_plain_text(records::TiptapNode const& node);

// A heading's size in points from its `level` attribute.
float heading_size(records::TiptapNode const& node);

} // namespace zephrin::pdf_export
