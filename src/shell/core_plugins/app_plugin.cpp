/*
 * Answers pages' questions about the application and keeps a table of the channels they register
 * for application-wide events. The constructor ties one handler to each row of the command table.
 * The handlers that report facts read the context, the configuration or a fixed value, while the
 * two listener handlers capture the plug-in and change its table under the mutex. A stored channel
 * leaves the table only when a remove call names both its event and its id.
 */
#include "shell/core_plugins/app_plugin.h"

#include "shell/app.h"
#include "shell/arguments.h"

namespace zephrin::shell::core_plugins {

// Named rather than anonymous: the core plug-ins share one unity batch.
namespace app_commands {

    using namespace params;

    constexpr Param REGISTER_LISTENER[] = { text("event"), any_json("handler") };
    // The id is checked by the body, whose text names a channel id.
    constexpr Param REMOVE_LISTENER[] = { text("event"), optional_any_json("channelId") };

    // Each name here is bound to its handler in the constructor, so the two lists change together.
    constexpr CommandSpec COMMANDS[] = {
        { "bundle_type", {}, Mode::Sync, Owner::AppShell },
        { "identifier", {}, Mode::Sync, Owner::AppShell },
        { "name", {}, Mode::Sync, Owner::AppShell },
        { "register_listener", REGISTER_LISTENER, Mode::Sync, Owner::AppShell },
        { "remove_listener", REMOVE_LISTENER, Mode::Sync, Owner::AppShell },
        { "shell_version", {}, Mode::Sync, Owner::AppShell },
        { "supports_multiple_windows", {}, Mode::Sync, Owner::AppShell },
        { "version", {}, Mode::Sync, Owner::AppShell },
    };

} // namespace app_commands

AppPlugin::AppPlugin()
    : m_commands(app_commands::COMMANDS)
{
    using namespace app_commands;
    MUST(m_commands.bind("version", [](Arguments& arguments) -> CommandResult {
        return OrderedJson(arguments.app().context().package.version.to_string());
    }));
    MUST(m_commands.bind("name",
        [](Arguments& arguments) -> CommandResult { return OrderedJson(arguments.app().context().package.name); }));
    MUST(m_commands.bind("identifier",
        [](Arguments& arguments) -> CommandResult { return OrderedJson(arguments.app().config().identifier); }));
    MUST(m_commands.bind("shell_version", [](Arguments&) -> CommandResult { return OrderedJson(SHELL_VERSION); }));
    // The program is not installed from a package whose kind it could know.
    MUST(m_commands.bind("bundle_type", [](Arguments&) -> CommandResult { return OrderedJson(); }));
    MUST(m_commands.bind("supports_multiple_windows", [](Arguments&) -> CommandResult { return OrderedJson(true); }));
    // The handler keeps a pointer to the plug-in, whose address stays fixed because the mutex
    // member makes it impossible to copy or move.
    MUST(m_commands.bind("register_listener", [this](Arguments& arguments) -> CommandResult {
        auto channel = arguments.channel_in(arguments.json("handler"));
        if (!channel)
            return std::unexpected(arguments.invalid("handler", "expected a channel"));
        // The channel is checked before this point, so a refused call leaves no empty entry under
        // the event name.
        std::lock_guard lock(m_mutex);
        // The first listener of an event creates its entry; a channel registered twice is stored
        // twice.
        m_listeners[arguments.text("event")].push_back(*channel);
        return OrderedJson();
    }));
    MUST(m_commands.bind("remove_listener", [this](Arguments& arguments) -> CommandResult {
        Json const& id = arguments.json("channelId");
        if (!id.is_number_unsigned())
            return std::unexpected(arguments.invalid("channelId", "expected a channel id"));
        std::lock_guard lock(m_mutex);
        if (auto found = m_listeners.find(arguments.text("event")); found != m_listeners.end()) {
            // Every copy of the id goes: removing 4 from channels 4, 7, 4 leaves 7. An event left
            // without channels then loses its entry.
            std::erase_if(found->second, [&](Channel const& channel) { return channel.id() == id.get<uint64_t>(); });
            if (found->second.empty())
                m_listeners.erase(found);
        }
        // An unknown event or id gets the same null answer as a real removal.
        return OrderedJson();
    }));
}

} // namespace zephrin::shell::core_plugins
