#include "core/clipboard/clipboard_plugin.h"

#include "base/json_record.h"
#include "base/strict_json.h"
#include "shell/app.h"
#include "shell/argument_reader.h"
#include "shell/clipboard.h"
#include "shell/serve.h"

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
    ErrorOr<shell::ClipboardImage> image_argument(shell::ArgumentReader const& arguments)
    {
        Json const* image = arguments.find("image");
        if (!image)
            return std::unexpected(arguments.missing("image"));
        shell::ClipboardImage picture;
        if (image->is_array()) {
            picture.bytes = TRY(arguments.bytes("image"));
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

    CommandResult run(std::string_view command, shell::InvokeCall& call)
    {
        shell::ArgumentReader arguments(call);
        auto& board = shell::clipboard(*call.app);
        if (command == "read_text") {
            auto text = TRY(board.read_text());
            if (!text)
                return make_error(
                    "The clipboard contents were not available in the requested format or the clipboard is empty.");
            return Json(std::move(*text));
        }
        if (command == "write_text") {
            auto text = TRY(arguments.text("text"));
            TRY(board.write_text(std::move(text)));
            return Json();
        }
        auto image = TRY(image_argument(arguments));
        TRY(board.write_image(std::move(image)));
        return Json();
    }

} // namespace

bool ClipboardPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (command != "read_text" && command != "write_text" && command != "write_image")
        return false;
    // The desktop's clipboard does its work on the UI thread and waits for it there,
    // and for the program that owns the selection.
    shell::serve(shell::Mode::Blocking, call,
        [command = std::string(command)](shell::InvokeCall& call) { return run(command, call); });
    return true;
}

} // namespace zephrin::clipboard_plugin
