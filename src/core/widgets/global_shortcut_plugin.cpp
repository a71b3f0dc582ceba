#include "core/widgets/global_shortcut_plugin.h"

#include "shell/app.h"
#include "shell/argument_reader.h"
#include "shell/serve.h"
#include "shell/window_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::widgets {

bool GlobalShortcutPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    shell::ArgumentReader arguments(call);
    shell::App& app = *call.app;
    auto& service = shell::window_service(app);

    return shell::serve_if_known(call, [&]() -> std::optional<shell::CommandResult> {
        if (command == "register" || command == "register_all") {
            return [&]() -> shell::CommandResult {
                auto texts = TRY(arguments.texts("shortcuts"));
                shell::Channel handler = TRY(arguments.channel("handler"));
                for (auto const& text : texts) {
                    auto accelerator = shell::parse_accelerator(text);
                    if (!accelerator)
                        return make_error(
                            accelerator.error().with_context(fmt::format("invalid shortcut '{}': ", text)));
                    std::string canonical = accelerator->to_string();
                    if (m_registered.contains(canonical))
                        return make_error(fmt::format("the shortcut '{}' is registered already", text));
                    uint64_t event_id = m_next_event_id++;
                    auto id = service.register_shortcut(*accelerator, [handler, text, event_id](shell::KeyState state) {
                        (void)handler.send(OrderedJson { { "shortcut", text }, { "id", event_id },
                            { "state", state == shell::KeyState::Pressed ? "Pressed" : "Released" } });
                    });
                    if (!id)
                        return make_error(
                            id.error().with_context(fmt::format("failed to register shortcut '{}': ", text)));
                    m_registered.emplace(canonical, *id);
                }
                return OrderedJson();
            }();
        }
        if (command == "unregister") {
            return [&]() -> shell::CommandResult {
                for (auto const& text : TRY(arguments.texts("shortcuts"))) {
                    auto accelerator = shell::parse_accelerator(text);
                    if (!accelerator)
                        return make_error(
                            accelerator.error().with_context(fmt::format("invalid shortcut '{}': ", text)));
                    if (auto found = m_registered.find(accelerator->to_string()); found != m_registered.end()) {
                        service.unregister_shortcut(found->second);
                        m_registered.erase(found);
                    }
                }
                return OrderedJson();
            }();
        }
        if (command == "unregister_all") {
            for (auto const& [text, id] : m_registered)
                service.unregister_shortcut(id);
            m_registered.clear();
            return OrderedJson();
        }
        if (command == "is_registered") {
            return [&]() -> shell::CommandResult {
                auto text = TRY(arguments.text("shortcut"));
                auto accelerator = shell::parse_accelerator(text);
                if (!accelerator)
                    return make_error(accelerator.error().with_context(fmt::format("invalid shortcut '{}': ", text)));
                return OrderedJson(m_registered.contains(accelerator->to_string()));
            }();
        }
        return std::nullopt;
    });
}

} // namespace zephrin::widgets
