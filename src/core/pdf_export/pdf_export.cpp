#include "core/pdf_export/pdf_export.h"

#include "base/paths.h"
#include "bridge/arguments.h"
#include "bridge/dispatcher.h"
#include "core/pdf_export/tiptap_layout.h"
#include "records/signing.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace zephrin::pdf_export {

namespace {

    bridge::CommandResult generate_pdf(bridge::Arguments& arguments)
    {
        auto bytes = render_tiptap_pdf(arguments.json("content"), FontFiles::inter_in(shipped_font_folder()));
        if (!bytes)
            return std::unexpected(std::move(bytes.error()));
        return bytes_as_json(*bytes);
    }

} // namespace

std::filesystem::path shipped_font_folder() { return paths::executable_dir() / "fonts"; }

ErrorOr<std::string> render_tiptap_pdf(Json const& content, FontFiles const& fonts)
{
    // The reader refuses nesting beyond json::MAX_DEPTH, which bounds the recursion of
    // the rendering below as well.
    auto document = records::tiptap_document_from_value(content);
    if (!document)
        return make_error("Failed to parse Tiptap content: " + document.error().message, ErrorKind::InvalidInput);

    std::vector<Paragraph> paragraphs;
    for (auto const& node : document->content)
        render_tiptap_node(paragraphs, node);
    return write_pdf(paragraphs, fonts);
}

OrderedJson bytes_as_json(std::string_view bytes)
{
    OrderedJson array = OrderedJson::array();
    array.get_ref<OrderedJson::array_t&>().reserve(bytes.size());
    for (char byte : bytes)
        array.push_back(static_cast<unsigned char>(byte));
    return array;
}

void bind_pdf_export_commands(bridge::Dispatcher& dispatcher)
{
    // Reading four font files and laying out a long document is work for the
    // blocking pool, not for a worker that other commands wait on.
    MUST(dispatcher.bind("generate_pdf", generate_pdf, bridge::Dispatcher::Runs::Blocking));
}

} // namespace zephrin::pdf_export
