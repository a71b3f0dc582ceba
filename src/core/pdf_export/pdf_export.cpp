#include "core/pdf_export/pdf_export.h"

#include "base/paths.h"
#include "base/strict_json.h"
#include "bridge/arguments.h"
#include "bridge/dispatcher.h"
#include "core/pdf_export/tiptap_layout.h"
#include "records/signing.h"
#include "shell/serve.h"

#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace zephrin::pdf_export {

namespace {

    bridge::CommandResult generate_pdf(bridge::Arguments& arguments)
    {
        // The file goes straight into the answer's text: a value of one number per byte
        // would cost sixteen times the file.
        auto responder = arguments.take_responder();
        auto text
            = render_tiptap_pdf_as_json_text(arguments.json("content"), FontFiles::inter_in(shipped_font_folder()));
        if (!text)
            shell::settle(std::move(responder), std::unexpected(std::move(text.error())));
        else
            shell::settle(std::move(responder), shell::TextResult(shell::JsonText { std::move(*text) }));
        return bridge::ANSWERED_LATER;
    }

} // namespace

std::filesystem::path shipped_font_folder() { return paths::executable_dir() / "fonts"; }

namespace {

    // Whether a value nests deeper than `limit` containers, without recursion.
    bool nests_deeper_than(Json const& value, size_t limit)
    {
        std::vector<std::pair<Json const*, size_t>> pending { { &value, 0 } };
        while (!pending.empty()) {
            auto [current, depth] = pending.back();
            pending.pop_back();
            if (!current->is_structured())
                continue;
            if (depth + 1 > limit)
                return true;
            for (auto const& child : *current)
                pending.emplace_back(&child, depth + 1);
        }
        return false;
    }

    // Lays the document out block by block: only one block's records and paragraphs
    // exist at a time. The document reader refuses nesting beyond json::MAX_DEPTH,
    // which bounds the recursion of the rendering as well; a document that comes near
    // that limit, or whose outer shape is wrong, is read whole first, so it is refused
    // with the reader's own text. A block reads as it would inside the whole document
    // (a value source gives no position), so its error is the document's.
    ErrorOr<void> render_tiptap_streamed(
        Json const& content, FontFiles const& fonts, std::function<void(std::string_view)> const& consume)
    {
        constexpr size_t MARGIN = 4;
        bool by_block = content.is_object() && !nests_deeper_than(content, json::MAX_DEPTH - MARGIN);
        Json const* blocks = nullptr;
        if (by_block) {
            auto type = content.find("type");
            auto found = content.find("content");
            by_block = type != content.end() && type->is_string() && found != content.end() && found->is_array();
            if (by_block)
                blocks = &*found;
        }
        std::optional<records::TiptapDocument> whole;
        if (!by_block) {
            auto document = records::tiptap_document_from_value(content);
            if (!document)
                return make_error(
                    "Failed to parse Tiptap content: " + document.error().message, ErrorKind::InvalidInput);
            whole = std::move(*document);
        }

        return write_pdf_streamed(
            [&](ParagraphSink const& sink) -> ErrorOr<void> {
                std::vector<Paragraph> paragraphs;
                auto lay_out = [&](records::TiptapNode const& node) -> ErrorOr<void> {
                    paragraphs.clear();
                    render_tiptap_node(paragraphs, node);
                    for (auto const& paragraph : paragraphs)
                        TRY(sink(paragraph));
                    return {};
                };
                if (whole) {
                    for (auto const& node : whole->content)
                        TRY(lay_out(node));
                    return {};
                }
                for (auto const& value : *blocks) {
                    auto node = records::tiptap_node_from_value(value);
                    if (!node)
                        return make_error(
                            "Failed to parse Tiptap content: " + node.error().message, ErrorKind::InvalidInput);
                    TRY(lay_out(*node));
                }
                return {};
            },
            fonts, consume);
    }

    void append_bytes_as_json(std::string& out, std::string_view bytes)
    {
        for (char byte : bytes) {
            auto value = static_cast<unsigned char>(byte);
            if (value >= 100)
                out += static_cast<char>('0' + value / 100);
            if (value >= 10)
                out += static_cast<char>('0' + value / 10 % 10);
            out += static_cast<char>('0' + value % 10);
            out += ',';
        }
    }

} // namespace

ErrorOr<std::string> render_tiptap_pdf(Json const& content, FontFiles const& fonts)
{
    std::string bytes;
    TRY(render_tiptap_streamed(content, fonts, [&](std::string_view piece) { bytes.append(piece); }));
    return bytes;
}

ErrorOr<std::string> render_tiptap_pdf_as_json_text(Json const& content, FontFiles const& fonts)
{
    std::string text = "[";
    TRY(render_tiptap_streamed(content, fonts, [&](std::string_view piece) { append_bytes_as_json(text, piece); }));
    if (text.size() > 1)
        text.pop_back(); // the last comma
    text += ']';
    return text;
}

OrderedJson bytes_as_json(std::string_view bytes)
{
    OrderedJson array = OrderedJson::array();
    array.get_ref<OrderedJson::array_t&>().reserve(bytes.size());
    for (char byte : bytes)
        array.push_back(static_cast<unsigned char>(byte));
    return array;
}

std::string bytes_as_json_text(std::string_view bytes)
{
    std::string text = "[";
    append_bytes_as_json(text, bytes);
    if (text.size() > 1)
        text.pop_back();
    text += ']';
    return text;
}

void bind_pdf_export_commands(bridge::Dispatcher& dispatcher) { MUST(dispatcher.bind("generate_pdf", generate_pdf)); }

} // namespace zephrin::pdf_export
