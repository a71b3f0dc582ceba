#include "core/pdf_export/pdf_export.h"

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/files/paths.h"
#include "base/json/strict_json.h"
#include "base/process/memory_return.h"
#include "base/text/base64.h"
#include "core/pdf_export/pdf_font_discovery.h"
#include "core/pdf_export/tiptap_layout.h"
#include "records/signing.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/serve.h"

#include <deque>
#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace zephrin::pdf_export {

namespace {

    // Long enough for fontconfig to read every font of a system without its caches.
    constexpr auto DISCOVERY_LIMIT = std::chrono::seconds(20);

    Task<shell::TextResult> generate_pdf(shell::Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        auto fonts = FontFiles::inter_in(shipped_font_folder());
        // Found once for the process; a wait for it holds no thread.
        auto& discovery = FallbackDiscovery::of_this_system();
        (void)co_await discovery.ready(runtime, runtime.clock(), DISCOVERY_LIMIT);
        fonts.fallbacks = discovery.faces();
        // A document that came as text is read a block at a time, never whole; the call,
        // and the text it holds, outlive the work, whose completion the body awaits.
        auto content = arguments.json_text("content");
        Json const* value = content ? nullptr : &arguments.json("content");
        auto render = [fonts = std::move(fonts), content, value] {
            return content ? render_tiptap_text_pdf_in_pieces(*content, fonts)
                           : render_tiptap_pdf_in_pieces(*value, fonts);
        };
        auto file = co_await on_blocking_pool(runtime, render);
        if (!file)
            co_return std::unexpected(std::move(file.error()));
        // The document is laid out: its line goes before the answer's text, three and a
        // half times the file in numbers, is made beside the file.
        bool const much_let_go = arguments.let_text_go() >= (size_t(1) << 20);
        shell::BytesForm form = arguments.bytes_form();
        auto answer = [file = std::move(*file), form, much_let_go]() mutable -> shell::TextResult {
            if (much_let_go)
                return_free_memory_here();
            return shell::JsonText { answer_text_of(std::move(file), form), {}, form == shell::BytesForm::Base64 };
        };
        co_return co_await on_blocking_pool(runtime, answer);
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

    constexpr size_t BLOCK_DEPTH_MARGIN = 4;

    // Where the layout takes the document from: its blocks one at a time, each a value
    // of its own, or the whole document read first.
    struct DocumentSource {
        std::optional<records::TiptapDocument> whole;
        std::function<ErrorOr<void>(std::function<ErrorOr<void>(Json const& block)> const&)> each_block;
    };

    ErrorOr<DocumentSource> whole_document(Json const& content)
    {
        auto document = records::tiptap_document_from_value(content);
        if (!document)
            return make_error("Failed to parse Tiptap content: " + document.error().message, ErrorKind::InvalidInput);
        return DocumentSource { std::move(*document), {} };
    }

    // The document reader refuses nesting beyond json::MAX_DEPTH, which bounds the
    // recursion of the rendering as well; a document that comes near that limit, or
    // whose outer shape is wrong, is read whole first, so it is refused with the
    // reader's own text. A block reads as it would inside the whole document (a value
    // source gives no position), so its error is the document's.
    ErrorOr<DocumentSource> document_of_value(Json const& content)
    {
        if (!content.is_object() || nests_deeper_than(content, json::MAX_DEPTH - BLOCK_DEPTH_MARGIN))
            return whole_document(content);
        auto type = content.find("type");
        auto blocks = content.find("content");
        if (type == content.end() || !type->is_string() || blocks == content.end() || !blocks->is_array())
            return whole_document(content);
        return DocumentSource { std::nullopt, [&blocks = *blocks](auto const& on_block) -> ErrorOr<void> {
                                   for (auto const& block : blocks)
                                       TRY(on_block(block));
                                   return {};
                               } };
    }

    // The same from the document's checked JSON text: only one block is a value at a
    // time, so the document never exists as one generic value, which would cost about
    // seven times its text.
    ErrorOr<DocumentSource> document_of_text(std::string_view content)
    {
        // Checked with its message: no member twice, within the limit.
        auto whole_of_text = [&] { return whole_document(MUST(json::parse_text(content))); };
        if (!content.starts_with('{') || json::nesting_depth(content) > json::MAX_DEPTH - BLOCK_DEPTH_MARGIN)
            return whole_of_text();
        std::optional<std::string_view> type;
        std::optional<std::string_view> blocks;
        for (auto const& [key, text] : json::member_texts(content)) {
            if (key == "type")
                type = text;
            else if (key == "content")
                blocks = text;
        }
        if (!type || !type->starts_with('"') || !blocks || !blocks->starts_with('['))
            return whole_of_text();
        return DocumentSource { std::nullopt, [blocks = *blocks](auto const& on_block) -> ErrorOr<void> {
                                   std::optional<Error> failure;
                                   json::for_each_element_text(blocks, [&](std::string_view block) {
                                       auto laid_out = on_block(MUST(json::parse_text(block)));
                                       if (!laid_out)
                                           failure = std::move(laid_out.error());
                                       return laid_out.has_value();
                                   });
                                   if (failure)
                                       return std::unexpected(std::move(*failure));
                                   return {};
                               } };
    }

    // Lays the document out block by block: only one block's records and paragraphs
    // exist at a time.
    ErrorOr<void> render_tiptap_streamed(
        DocumentSource const& source, FontFiles const& fonts, std::function<void(std::string_view)> const& consume)
    {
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
                if (source.whole) {
                    for (auto const& node : source.whole->content)
                        TRY(lay_out(node));
                    return {};
                }
                return source.each_block([&](Json const& value) -> ErrorOr<void> {
                    auto node = records::tiptap_node_from_value(value);
                    if (!node)
                        return make_error(
                            "Failed to parse Tiptap content: " + node.error().message, ErrorKind::InvalidInput);
                    return lay_out(*node);
                });
            },
            fonts, consume);
    }

} // namespace

ErrorOr<std::string> render_tiptap_pdf(Json const& content, FontFiles const& fonts)
{
    std::string bytes;
    TRY(render_tiptap_streamed(
        TRY(document_of_value(content)), fonts, [&](std::string_view piece) { bytes.append(piece); }));
    return bytes;
}

void FileInPieces::append(std::string_view bytes)
{
    m_size += bytes.size();
    while (!bytes.empty()) {
        if (m_pieces.empty() || m_pieces.back().size() == PIECE) {
            m_pieces.emplace_back();
            m_pieces.back().reserve(PIECE);
        }
        auto& last = m_pieces.back();
        size_t taken = std::min(bytes.size(), PIECE - last.size());
        last.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
    }
}

std::string answer_text_of(FileInPieces file, shell::BytesForm form)
{
    // The pieces are freed as they are used, and their pages go back to the system
    // every few pieces, so the text made from them takes their place rather than
    // adding to them.
    auto drain = [&file](auto use) {
        size_t freed = 0;
        while (!file.m_pieces.empty()) {
            use(std::string_view(file.m_pieces.front()));
            file.m_pieces.pop_front();
            if (++freed % 8 == 0)
                return_free_memory_here();
        }
        file.m_size = 0;
    };
    std::string text;
    if (form == shell::BytesForm::Base64) {
        text.reserve((file.size() + 2) / 3 * 4);
        drain([&](std::string_view piece) { append_base64(text, piece); });
        return text;
    }
    // "[", each number with a comma after it but the last, "]".
    size_t size = 1;
    for (auto const& piece : file.m_pieces) {
        for (char byte : piece) {
            auto value = static_cast<unsigned char>(byte);
            size += value >= 100 ? 4 : value >= 10 ? 3 : 2;
        }
    }
    text.reserve(size + 1);
    text.push_back('[');
    drain([&](std::string_view piece) { append_bytes_as_json(text, piece); });
    if (text.size() > 1)
        text.pop_back(); // the last comma
    text += ']';
    return text;
}

ErrorOr<FileInPieces> render_tiptap_pdf_in_pieces(Json const& content, FontFiles const& fonts)
{
    FileInPieces file;
    TRY(render_tiptap_streamed(
        TRY(document_of_value(content)), fonts, [&](std::string_view piece) { file.append(piece); }));
    return file;
}

ErrorOr<FileInPieces> render_tiptap_text_pdf_in_pieces(std::string_view content, FontFiles const& fonts)
{
    FileInPieces file;
    TRY(render_tiptap_streamed(
        TRY(document_of_text(content)), fonts, [&](std::string_view piece) { file.append(piece); }));
    return file;
}

ErrorOr<std::string> render_tiptap_pdf_as_json_text(Json const& content, FontFiles const& fonts, shell::BytesForm form)
{
    return answer_text_of(TRY(render_tiptap_pdf_in_pieces(content, fonts)), form);
}

ErrorOr<std::string> render_tiptap_text_pdf_as_json_text(
    std::string_view content, FontFiles const& fonts, shell::BytesForm form)
{
    return answer_text_of(TRY(render_tiptap_text_pdf_in_pieces(content, fonts)), form);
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

void bind_pdf_export_commands(shell::CommandSet& dispatcher) { MUST(dispatcher.bind("generate_pdf", generate_pdf)); }

} // namespace zephrin::pdf_export
