/*
 * Lets the interface register, remove and query system-wide shortcuts given as text. A table
 * declares the commands with their parameters, and the constructor binds a lambda to each name.
 * Every text is parsed into an accelerator, whose canonical form is the key under which
 * m_registered keeps the window service's id. The lambdas share that map: registering fills it,
 * unregistering takes ids from it, and is_registered answers from it alone.
 */
#include "core/widgets/global_shortcut_plugin.h"

#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/window_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::widgets {

namespace {

    // The using-directive stays in here: the module's files share unity batches.
    namespace shortcut_table {
        using namespace shell::params;

        // The names declared here are the keys the lambdas below read from the arguments, so a
        // rename has to be made in both places.
        constexpr shell::Param REGISTER[] = { texts("shortcuts"), channel("handler") };
        constexpr shell::Param UNREGISTER[] = { texts("shortcuts") };
        constexpr shell::Param IS_REGISTERED[] = { text("shortcut") };
        // The registrations are the UI thread's, where the window service grabs keys.
        constexpr shell::CommandSpec SHORTCUT_COMMANDS[] = {
            { "is_registered", IS_REGISTERED, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "register", REGISTER, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "register_all", REGISTER, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "unregister", UNREGISTER, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "unregister_all", {}, shell::Mode::Sync, shell::Owner::DesktopWidgets },
        };
    } // namespace shortcut_table

} // namespace

GlobalShortcutPlugin::GlobalShortcutPlugin()
    : m_commands(shortcut_table::SHORTCUT_COMMANDS)
{
    auto register_shortcuts = [this](shell::Arguments& arguments) -> shell::CommandResult {
        auto& service = shell::window_service(arguments.app());
        shell::Channel handler = arguments.channel("handler");
        for (auto const& text : arguments.texts("shortcuts")) {
            auto accelerator = shell::parse_accelerator(text);
            if (!accelerator)
                return make_error(accelerator.error().with_context(fmt::format("invalid shortcut '{}': ", text)));
            // Keying by the canonical text makes two spellings of one accelerator the same entry.
            // A list that names a shortcut twice registers it once, then fails on the second, and
            // the first stays registered.
            std::string canonical = accelerator->to_string();
            if (m_registered.contains(canonical))
                return make_error(fmt::format("the shortcut '{}' is registered already", text));
            // This number goes out as "id" in the events and is separate from the service's id in
            // the map. It is taken before the attempt, so when the very first attempt is refused,
            // the next one gets 2.
            uint64_t event_id = m_next_event_id++;
            auto id = service.register_shortcut(*accelerator, [handler, text, event_id](shell::KeyState state) {
                (void)handler.send(OrderedJson { { "shortcut", text }, { "id", event_id },
                    { "state", state == shell::KeyState::Pressed ? "Pressed" : "Released" } });
            });
            if (!id)
                return make_error(id.error().with_context(fmt::format("failed to register shortcut '{}': ", text)));
            m_registered.emplace(canonical, *id);
        }
        return OrderedJson();
    };
    MUST(m_commands.bind("register", register_shortcuts));
    MUST(m_commands.bind("register_all", register_shortcuts));
    MUST(m_commands.bind("unregister", [this](shell::Arguments& arguments) -> shell::CommandResult {
        auto& service = shell::window_service(arguments.app());
        for (auto const& text : arguments.texts("shortcuts")) {
            auto accelerator = shell::parse_accelerator(text);
            if (!accelerator)
                return make_error(accelerator.error().with_context(fmt::format("invalid shortcut '{}': ", text)));
            // A shortcut that parses but is not in the map is skipped without an error. A text
            // that does not parse ends the call, with the entries before it already removed.
            if (auto found = m_registered.find(accelerator->to_string()); found != m_registered.end()) {
                service.unregister_shortcut(found->second);
                m_registered.erase(found);
            }
        }
        return OrderedJson();
    }));
    MUST(m_commands.bind("unregister_all", [this](shell::Arguments& arguments) -> shell::CommandResult {
        auto& service = shell::window_service(arguments.app());
        for (auto const& [text, id] : m_registered)
            service.unregister_shortcut(id);
        m_registered.clear();
        return OrderedJson();
    }));
    MUST(m_commands.bind("is_registered", [this](shell::Arguments& arguments) -> shell::CommandResult {
        std::string const& text = arguments.text("shortcut");
        auto accelerator = shell::parse_accelerator(text);
        if (!accelerator)
            return make_error(accelerator.error().with_context(fmt::format("invalid shortcut '{}': ", text)));
        // A combination held by the panel or dictation shortcut, or by another application,
        // answers false here, because only this plug-in's own registrations are in the map.
        return OrderedJson(m_registered.contains(accelerator->to_string()));
    }));
}

} // namespace zephrin::widgets
