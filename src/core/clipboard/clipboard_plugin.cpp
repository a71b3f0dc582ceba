#include "core/clipboard/clipboard_plugin.h"

#include "base/json/json_record.h"
#include "base/json/strict_json.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/clipboard.h"

namespace zephrin::clipboard_plugin {

namespace {

    using shell::CommandResult;

    // The object form of a picture: raw pixels, four bytes each, row by row.
    struct RgbaPixels {
        std::vector<uint8_t> rgba;
        uint32_t width = 0;
        uint32_t height = 0;

        static constexpr auto json_record()
        {
            return json::record("RgbaPixels", json::Absent::Omit, json::field("rgba", &RgbaPixels::rgba),
                json::field("width", &RgbaPixels::width), json::field("height", &RgbaPixels::height))
                .object_only();
        }
    };

    // "image": encoded picture bytes, or {rgba, width, height}.
    ErrorOr<shell::ClipboardImage> image_argument(shell::Arguments const& arguments)
    {
        Json const* image = &arguments.json("image");
        shell::ClipboardImage picture;
        if (image->is_array()) {
            picture.bytes = TRY(arguments.bytes_in("image", *image));
        } else if (image->is_object()) {
            auto pixels = json::read_value<RgbaPixels>(*image);
            if (!pixels)
                return std::unexpected(arguments.invalid("image", pixels.error().message));
            // Both sides counted in pixels, so no product of the page's numbers can wrap.
            if (pixels->rgba.size() % 4 != 0 || pixels->rgba.size() / 4 != uint64_t { pixels->width } * pixels->height)
                return std::unexpected(arguments.invalid("image", "expected RGBA pixels of width x height"));
            picture.bytes = std::move(pixels->rgba);
            picture.width = pixels->width;
            picture.height = pixels->height;
        } else {
            return std::unexpected(arguments.invalid(
                "image", json::invalid_type_text(json::describe_value(*image), "image bytes or RGBA pixels")));
        }
        if (picture.bytes.empty())
            return std::unexpected(arguments.invalid("image", "the image is empty"));
        return picture;
    }

    CommandResult read_text(shell::Arguments& arguments)
    {
        auto text = TRY(shell::clipboard(arguments.app()).read_text());
        if (!text)
            return make_error(
                "The clipboard contents were not available in the requested format or the clipboard is empty.");
        return OrderedJson(std::move(*text));
    }

    CommandResult write_text(shell::Arguments& arguments)
    {
        TRY(shell::clipboard(arguments.app()).write_text(arguments.text("text")));
        return OrderedJson();
    }

    CommandResult write_image(shell::Arguments& arguments)
    {
        auto image = TRY(image_argument(arguments));
        TRY(shell::clipboard(arguments.app()).write_image(std::move(image)));
        return OrderedJson();
    }

    using namespace shell::params;

    constexpr shell::Param WRITE_TEXT[] = { text("text") };
    // Bytes or pixels: the body reads which.
    constexpr shell::Param WRITE_IMAGE[] = { any_json("image") };
    // The desktop's clipboard does its work on the UI thread and waits for it there,
    // and for the program that owns the selection.
    constexpr shell::CommandSpec CLIPBOARD_COMMANDS[] = {
        { "read_text", {}, shell::Mode::Blocking, shell::Owner::AppShell },
        { "write_image", WRITE_IMAGE, shell::Mode::Blocking, shell::Owner::AppShell },
        { "write_text", WRITE_TEXT, shell::Mode::Blocking, shell::Owner::AppShell },
    };

} // namespace

ClipboardPlugin::ClipboardPlugin()
    : m_commands(CLIPBOARD_COMMANDS)
{
    MUST(m_commands.bind("read_text", read_text));
    MUST(m_commands.bind("write_text", write_text));
    MUST(m_commands.bind("write_image", write_image));
}

} // namespace zephrin::clipboard_plugin
