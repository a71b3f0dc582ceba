#include "shell/core_plugins/app_plugin.h"

#include "shell/app.h"
#include "shell/argument_reader.h"
#include "shell/serve.h"

namespace zephrin::shell::core_plugins {

bool AppPlugin::invoke(std::string_view command, InvokeCall& call)
{
    App& app = *call.app;
    ArgumentReader arguments(call);
    auto run = [&]() -> std::optional<CommandResult> {
        if (command == "version")
            return Json(app.context().package.version.to_string());
        if (command == "name")
            return Json(app.context().package.name);
        if (command == "identifier")
            return Json(app.config().identifier);
        if (command == "shell_version")
            return Json(SHELL_VERSION);
        // The program is not installed from a package whose kind it could know.
        if (command == "bundle_type")
            return Json();
        if (command == "supports_multiple_windows")
            return Json(true);
        if (command == "register_listener") {
            auto event = arguments.text("event");
            if (!event)
                return std::unexpected(event.error());
            auto handler = arguments.json("handler");
            if (!handler)
                return std::unexpected(handler.error());
            auto channel = call.channel_argument(*handler);
            if (!channel)
                return std::unexpected(arguments.invalid("handler", "expected a channel"));
            std::lock_guard lock(m_mutex);
            m_listeners[*event].push_back(*channel);
            return Json();
        }
        if (command == "remove_listener") {
            auto event = arguments.text("event");
            if (!event)
                return std::unexpected(event.error());
            Json const* id = arguments.find("channelId");
            if (!id || !id->is_number_unsigned())
                return std::unexpected(arguments.invalid("channelId", "expected a channel id"));
            std::lock_guard lock(m_mutex);
            if (auto found = m_listeners.find(*event); found != m_listeners.end()) {
                std::erase_if(
                    found->second, [&](Channel const& channel) { return channel.id() == id->get<uint64_t>(); });
                if (found->second.empty())
                    m_listeners.erase(found);
            }
            return Json();
        }
        return std::nullopt;
    };
    return serve_if_known(call, run);
}

} // namespace zephrin::shell::core_plugins
