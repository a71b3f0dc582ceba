#include "core/window_state/window_state_plugin.h"

#include "core/webview_resources/plugin_task.h"
#include "core/window_state/window_state_file.h"
#include "shell/app.h"

namespace zephrin::window_state {

namespace {

    std::optional<uint32_t> flags_of(Json const& arguments)
    {
        auto found = arguments.find("flags");
        if (found == arguments.end() || found->is_null())
            return ALL;
        if (!found->is_number_unsigned() || found->get<uint64_t>() > ALL)
            return std::nullopt;
        return static_cast<uint32_t>(found->get<uint64_t>());
    }

} // namespace

bool WindowStatePlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (command != "filename" && command != "restore_state" && command != "save_window_state")
        return false;
    if (command == "filename") {
        std::move(call.responder).resolve(std::string(STATE_FILE_NAME));
        return true;
    }
    webview_resources::run_blocking(
        call, [command = std::string(command)](shell::InvokeCall& owned) -> webview_resources::CommandResult {
            static Json const empty = Json::object();
            auto const* json = std::get_if<Json>(&owned.payload);
            Json const& arguments = json && json->is_object() ? *json : empty;
            auto flags = flags_of(arguments);
            if (!flags)
                return std::unexpected(
                    std::string("invalid args `flags` for command `" + command + "`: expected state flags"));
            if (command == "save_window_state") {
                if (auto saved = save_window_state(*owned.app, *flags); !saved)
                    return std::unexpected(saved.error().message);
                return Json(nullptr);
            }
            auto label = arguments.find("label");
            if (label == arguments.end() || !label->is_string())
                return std::unexpected(
                    std::string("invalid args `label` for command `restore_state`: expected a string"));
            if (auto restored = restore_window_state(*owned.app, label->get<std::string>(), *flags); !restored)
                return std::unexpected(restored.error().message);
            return Json(nullptr);
        });
    return true;
}

} // namespace zephrin::window_state
