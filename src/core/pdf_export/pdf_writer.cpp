/*
 * Renders paragraphs into a PDF and passes the bytes on while it runs. The producer pushes each
 * paragraph through a sink into PageLayout, which works on the same FontSet and ObjectWriter as
 * the steps after it. Fonts, resources and the page tree follow the last page, because only then
 * is it known which faces and images were used. write_pdf takes the same path with a string as the
 * consumer.
 */
#include "core/pdf_export/pdf_writer.h"

#include "core/pdf_export/font_embedding.h"
#include "core/pdf_export/page_layout.h"
#include "core/pdf_export/pdf_fonts.h"
#include "core/pdf_export/pdf_objects.h"

#include <fmt/format.h>
#include <optional>

namespace zephrin::pdf_export {

namespace {

    constexpr std::string_view TITLE = "Document Export";

} // namespace

FontFiles FontFiles::inter_in(std::filesystem::path const& folder)
{
    // Paths are joined without looking at the disk, so a missing file shows up in FontSet::load.
    // The null fallbacks select the process's own.
    return { folder / "Inter-Regular.ttf", folder / "Inter-Bold.ttf", folder / "Inter-Italic.ttf",
        folder / "Inter-BoldItalic.ttf", nullptr };
}

ErrorOr<void> write_pdf_streamed(std::function<ErrorOr<void>(ParagraphSink const&)> const& produce,
    FontFiles const& fonts, std::function<void(std::string_view piece)> const& consume)
{
    auto set = TRY(FontSet::load({ fonts.regular, fonts.bold, fonts.italic, fonts.bold_italic }, fonts.fallbacks));
    auto render_failure = [](Error const& error) { return make_error(error.with_context("Failed to render PDF: ")); };

    // Pages go out as they are finished; on an error the caller drops what it was handed.
    pdf::ObjectWriter output(consume);
    // Numbers are taken ahead because the layout is given those of the page tree and the resources
    // long before either is written.
    auto catalog = output.reserve();
    auto pages = output.reserve();
    auto resources = output.reserve();
    auto info = output.reserve();

    PageLayout layout(*set, output, pages, resources);
    // The first page exists before the first paragraph, so an empty document has one.
    if (auto page = layout.page(); !page)
        return render_failure(page.error());
    // Kept outside the producer, so a layout failure is reported with its context even when the
    // producer swallows or replaces what the sink returned. The producer's own failure goes back
    // without that context.
    std::optional<Error> layout_error;
    auto produced = produce([&](Paragraph const& paragraph) -> ErrorOr<void> {
        auto added = layout.add(paragraph);
        if (!added)
            layout_error = added.error();
        return added;
    });
    if (layout_error)
        return render_failure(*layout_error);
    if (!produced)
        return std::unexpected(std::move(produced.error()));
    if (auto finished = layout.finish_page(); !finished)
        return render_failure(finished.error());

    pdf::Dictionary font_resources;
    std::vector<std::pair<size_t, pdf::Reference>> font_objects;
    for (size_t number = 0; number < set->face_count(); ++number) {
        // A face of bitmaps draws images; the document's face carries its text.
        if (!set->face_used(number) || set->face(number).bitmap())
            continue;
        auto object = output.reserve();
        font_objects.emplace_back(number, object);
        // Face 0 is F1 and the first fallback, face 4, is F5; skipped faces leave gaps in the
        // names.
        font_resources.set(fmt::format("F{}", number + 1), object);
    }
    for (auto const& [number, object] : font_objects) {
        if (auto written = write_font(output, set->face(number), number, object); !written)
            return render_failure(written.error());
    }
    pdf::Dictionary resource_entries {
        { "Font", std::move(font_resources) },
        { "ProcSet", pdf::Array { { pdf::name("PDF"), pdf::name("Text") } } },
    };
    if (!layout.images().empty()) {
        pdf::Dictionary images;
        for (auto const& [name, image] : layout.images())
            images.set(name, image);
        resource_entries.set("XObject", std::move(images));
        // Replaces the ProcSet set above, so the dictionary still has one.
        resource_entries.set("ProcSet",
            pdf::Array { { pdf::name("PDF"), pdf::name("Text"), pdf::name("ImageC"), pdf::name("ImageB") } });
    }
    output.object(resources, std::move(resource_entries));

    // The tree is flat, so Count, which stands for leaf pages, equals the number of kids.
    pdf::Array kids;
    for (auto page : layout.page_objects())
        kids.items.emplace_back(page);
    output.object(pages,
        pdf::Dictionary {
            { "Type", pdf::name("Pages") },
            { "Count", layout.page_objects().size() },
            { "Kids", std::move(kids) },
        });
    output.object(catalog, pdf::Dictionary { { "Type", pdf::name("Catalog") }, { "Pages", pages } });
    output.object(
        info, pdf::Dictionary { { "Title", pdf::String::text(TITLE) }, { "Producer", pdf::String { "Zephrin" } } });
    // Has to follow the last object, whose offset would otherwise be missing from the table.
    output.finish(catalog, info);
    return {};
}

ErrorOr<std::string> write_pdf(std::span<Paragraph const> paragraphs, FontFiles const& fonts)
{
    std::string bytes;
    // On failure TRY returns the error, and the pieces gathered so far are dropped with the
    // string.
    TRY(write_pdf_streamed(
        [&](ParagraphSink const& sink) -> ErrorOr<void> {
            for (auto const& paragraph : paragraphs)
                TRY(sink(paragraph));
            return {};
        },
        fonts, [&](std::string_view piece) { bytes.append(piece); }));
    return bytes;
}

} // namespace zephrin::pdf_export
