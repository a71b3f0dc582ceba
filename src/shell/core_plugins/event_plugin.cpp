/*
 * Lets pages send events and keeps a record of which window listens to which event. Each handler
 * first checks the event name and stops there if it is bad. The emit handlers then pass the event
 * to the application without touching the listener table, while listen, unlisten and the
 * window-destroyed hook change that table under the mutex. A record is found by its numeric id and
 * belongs to the label of the window that called listen.
 */
#include "shell/core_plugins/event_plugin.h"

#include "shell/app.h"
#include "shell/arguments.h"

#include <algorithm>

namespace zephrin::shell::core_plugins {

// Named rather than anonymous: the core plug-ins share one unity batch.
namespace event_commands {

    constexpr std::string_view EVENT_NAME_RULE
        = "event names contain only letters, digits, \"-\", \"/\", \":\" and \"_\"";

    // Returns a copy of the name, which lets the handlers move it into the table or the
    // application without disturbing the arguments.
    ErrorOr<std::string> event_name(Arguments const& arguments)
    {
        std::string const& event = arguments.text("event");
        if (!is_valid_event_name(event))
            return std::unexpected(arguments.invalid("event", EVENT_NAME_RULE));
        return event;
    }

    // The window an event is sent to: a label, or an object with a "kind" and a "label".
    // Nothing means every window.
    ErrorOr<std::optional<std::string>> event_target(Arguments const& arguments)
    {
        // A plain string is taken as the label without an alphabet check.
        Json const& target = arguments.json("target");
        if (target.is_string())
            return std::optional(target.get<std::string>());
        if (target.is_object()) {
            // "Any" wins even if a label is also given. Other kinds are not told apart: {"kind":
            // "Window", "label": "main"} gives "main" through the label alone.
            if (target.value("kind", "") == "Any")
                return std::optional<std::string>();
            if (auto label = target.find("label"); label != target.end() && label->is_string())
                return std::optional(label->get<std::string>());
        }
        return std::unexpected(arguments.invalid("target", "expected a window label or {\"kind\", \"label\"}"));
    }

    using namespace params;

    constexpr Param EVENT[] = { text("event") };
    // The listener id is checked by the body, whose text names a listener id.
    constexpr Param UNLISTEN[] = { text("event"), optional_any_json("eventId") };
    constexpr Param EMIT[] = { text("event"), optional_any_json("payload") };
    constexpr Param EMIT_TO[] = { text("event"), any_json("target"), optional_any_json("payload") };

    constexpr CommandSpec COMMANDS[] = {
        { "emit", EMIT, Mode::Sync, Owner::AppShell },
        { "emit_to", EMIT_TO, Mode::Sync, Owner::AppShell },
        { "listen", EVENT, Mode::Sync, Owner::AppShell },
        { "unlisten", UNLISTEN, Mode::Sync, Owner::AppShell },
    };

} // namespace event_commands

// The ranges are spelled out so that the locale plays no part and bytes outside ASCII are refused.
// An empty name is refused too, since all_of alone would accept it. Window labels are checked by
// this same function, so a change here changes them as well.
bool is_valid_event_name(std::string_view name)
{
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
    });
}

EventPlugin::EventPlugin()
    : m_commands(event_commands::COMMANDS)
{
    using namespace event_commands;
    MUST(m_commands.bind("listen", [this](Arguments& arguments) -> CommandResult {
        auto event = TRY(event_name(arguments));
        std::lock_guard lock(m_mutex);
        // Ids are taken under the lock and count up from 1, so two calls cannot get the same one
        // and a removed id is not handed out again.
        uint64_t id = m_next_id++;
        // The label comes from the caller, not from an argument, so a page registers only for its
        // own window.
        m_listeners.emplace(id, Listener { arguments.caller().label, std::move(event) });
        return OrderedJson(id);
    }));
    MUST(m_commands.bind("unlisten", [this](Arguments& arguments) -> CommandResult {
        auto event = TRY(event_name(arguments));
        Json const& id = arguments.json("eventId");
        if (!id.is_number_unsigned())
            return std::unexpected(arguments.invalid("eventId", "expected a listener id"));
        // Id, window and event must all match. Otherwise nothing is removed, and the page still
        // gets null.
        std::lock_guard lock(m_mutex);
        // A page removes only its own window's listeners.
        if (auto found = m_listeners.find(id.get<uint64_t>()); found != m_listeners.end()
            && found->second.label == arguments.caller().label && found->second.event == event)
            m_listeners.erase(found);
        return OrderedJson();
    }));
    MUST(m_commands.bind("emit", [](Arguments& arguments) -> CommandResult {
        auto event = TRY(event_name(arguments));
        arguments.app().emit(std::move(event), arguments.json("payload"));
        return OrderedJson();
    }));
    MUST(m_commands.bind("emit_to", [](Arguments& arguments) -> CommandResult {
        auto event = TRY(event_name(arguments));
        // The target is checked before anything is sent, so a bad one emits nothing.
        auto target = TRY(event_target(arguments));
        if (target)
            arguments.app().emit_to(std::move(*target), std::move(event), arguments.json("payload"));
        else
            arguments.app().emit(std::move(event), arguments.json("payload"));
        return OrderedJson();
    }));
}

// Drops the records of the destroyed window, so a later window with the same label starts with
// none and cannot remove its predecessor's.
void EventPlugin::on_window_destroyed(App&, std::string_view label)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [&](auto const& entry) { return entry.second.label == label; });
}

} // namespace zephrin::shell::core_plugins
