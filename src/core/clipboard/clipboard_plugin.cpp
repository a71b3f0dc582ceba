#include "core/clipboard/clipboard_plugin.h"

#include "core/webview_resources/plugin_task.h"
#include "shell/app.h"
#include "shell/clipboard.h"

namespace zephrin::clipboard_plugin {

namespace {

    using webview_resources::CommandResult;

    std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

    std::optional<std::vector<uint8_t>> bytes_of(Json const& value)
    {
        if (!value.is_array())
            return std::nullopt;
        std::vector<uint8_t> bytes;
        bytes.reserve(value.size());
        for (auto const& byte : value) {
            if (!byte.is_number_unsigned() || byte.get<uint64_t>() > 255)
                return std::nullopt;
            bytes.push_back(static_cast<uint8_t>(byte.get<uint64_t>()));
        }
        return bytes;
    }

    CommandResult run(std::string_view command, shell::InvokeCall& call)
    {
        static Json const empty = Json::object();
        auto const* json = std::get_if<Json>(&call.payload);
        Json const& arguments = json && json->is_object() ? *json : empty;
        auto& board = shell::clipboard(*call.app);
        if (command == "read_text") {
            auto text = board.read_text();
            if (!text)
                return failure(text.error().message);
            if (!*text)
                return failure(
                    "The clipboard contents were not available in the requested format or the clipboard is empty.");
            return Json(**text);
        }
        if (command == "write_text") {
            auto text = arguments.find("text");
            if (text == arguments.end() || !text->is_string())
                return failure("invalid args `text` for command `write_text`: expected a string");
            if (auto written = board.write_text(text->get<std::string>()); !written)
                return failure(written.error().message);
            return Json(nullptr);
        }
        auto image = arguments.find("image");
        if (image == arguments.end())
            return failure(
                "invalid args `image` for command `write_image`: command write_image missing required key image");
        shell::ClipboardImage picture;
        if (auto bytes = bytes_of(*image)) {
            picture.bytes = std::move(*bytes);
        } else if (image->is_object()) {
            auto rgba = bytes_of(image->value("rgba", Json()));
            auto width = image->value("width", Json());
            auto height = image->value("height", Json());
            if (!rgba || !width.is_number_unsigned() || !height.is_number_unsigned()
                || width.get<uint64_t>() * height.get<uint64_t>() * 4 != rgba->size())
                return failure(
                    "invalid args `image` for command `write_image`: expected RGBA pixels of width x height");
            picture.bytes = std::move(*rgba);
            picture.width = width.get<uint32_t>();
            picture.height = height.get<uint32_t>();
        } else {
            return failure("invalid args `image` for command `write_image`: expected image bytes");
        }
        if (picture.bytes.empty())
            return failure("invalid args `image` for command `write_image`: the image is empty");
        if (auto written = board.write_image(std::move(picture)); !written)
            return failure(written.error().message);
        return Json(nullptr);
    }

} // namespace

bool ClipboardPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (command != "read_text" && command != "write_text" && command != "write_image")
        return false;
    webview_resources::run_blocking(
        call, [command = std::string(command)](shell::InvokeCall& owned) { return run(command, owned); });
    return true;
}

} // namespace zephrin::clipboard_plugin
