#include "core/pdf_export/pdf_export.h"

#include "base/paths.h"
#include "bridge/arguments.h"
#include "bridge/dispatcher.h"
#include "core/pdf_export/tiptap_layout.h"
#include "records/signing.h"
#include "shell/serve.h"

#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace zephrin::pdf_export {

namespace {

    bridge::CommandResult generate_pdf(bridge::Arguments& arguments)
    {
        // The file goes straight into the answer's text: a value of one number per byte
        // would cost sixteen times the file.
        auto responder = arguments.take_responder();
        auto text = render_tiptap_pdf_as_json_text(
            arguments.json("content"), FontFiles::inter_in(shipped_font_folder()));
        if (!text)
            shell::settle(std::move(responder), std::unexpected(std::move(text.error())));
        else
            shell::settle(std::move(responder), shell::TextResult(shell::JsonText { std::move(*text) }));
        return bridge::ANSWERED_LATER;
    }

} // namespace

std::filesystem::path shipped_font_folder() { return paths::executable_dir() / "fonts"; }

namespace {

    // Lays the document out block by block: only one block's paragraphs exist at a time.
    ErrorOr<void> render_tiptap_streamed(
        Json const& content, FontFiles const& fonts, std::function<void(std::string_view)> const& consume)
    {
        // The reader refuses nesting beyond json::MAX_DEPTH, which bounds the recursion
        // of the rendering below as well.
        auto document = records::tiptap_document_from_value(content);
        if (!document)
            return make_error("Failed to parse Tiptap content: " + document.error().message, ErrorKind::InvalidInput);
        return write_pdf_streamed(
            [&](ParagraphSink const& sink) -> ErrorOr<void> {
                std::vector<Paragraph> block;
                for (auto const& node : document->content) {
                    block.clear();
                    render_tiptap_node(block, node);
                    for (auto const& paragraph : block)
                        TRY(sink(paragraph));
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

void bind_pdf_export_commands(bridge::Dispatcher& dispatcher)
{
    // Reading four font files and laying out a long document is work for the
    // blocking pool, not for a worker that other commands wait on.
    MUST(dispatcher.bind("generate_pdf", generate_pdf, bridge::Dispatcher::Runs::Blocking));
}

} // namespace zephrin::pdf_export
