#include "shell/core_plugins/event_plugin.h"

#include "shell/app.h"
#include "shell/argument_reader.h"
#include "shell/serve.h"

#include <algorithm>

namespace zephrin::shell::core_plugins {

namespace {

    constexpr std::string_view EVENT_NAME_RULE
        = "event names contain only letters, digits, \"-\", \"/\", \":\" and \"_\"";

    ErrorOr<std::string> event_name(ArgumentReader const& arguments)
    {
        auto event = arguments.text("event");
        if (!event)
            return event;
        if (!is_valid_event_name(*event))
            return std::unexpected(arguments.invalid("event", EVENT_NAME_RULE));
        return event;
    }

    // The window an event is sent to: a label, or an object with a "kind" and a "label".
    // Nothing means every window.
    ErrorOr<std::optional<std::string>> event_target(ArgumentReader const& arguments)
    {
        Json const* target = arguments.find("target");
        if (!target)
            return std::unexpected(arguments.invalid("target", "missing target"));
        if (target->is_string())
            return std::optional(target->get<std::string>());
        if (target->is_object()) {
            if (target->value("kind", "") == "Any")
                return std::optional<std::string>();
            if (auto label = target->find("label"); label != target->end() && label->is_string())
                return std::optional(label->get<std::string>());
        }
        return std::unexpected(arguments.invalid("target", "expected a window label or {\"kind\", \"label\"}"));
    }

} // namespace

bool is_valid_event_name(std::string_view name)
{
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
    });
}

bool EventPlugin::invoke(std::string_view command, InvokeCall& call)
{
    App& app = *call.app;
    ArgumentReader arguments(call);
    auto payload = [&] {
        Json const* value = arguments.find("payload");
        return value ? *value : Json();
    };
    auto run = [&]() -> std::optional<CommandResult> {
        if (command == "listen") {
            auto event = event_name(arguments);
            if (!event)
                return std::unexpected(event.error());
            std::lock_guard lock(m_mutex);
            uint64_t id = m_next_id++;
            m_listeners.emplace(id, Listener { call.caller.label, std::move(*event) });
            return Json(id);
        }
        if (command == "unlisten") {
            auto event = event_name(arguments);
            if (!event)
                return std::unexpected(event.error());
            Json const* id = arguments.find("eventId");
            if (!id || !id->is_number_unsigned())
                return std::unexpected(arguments.invalid("eventId", "expected a listener id"));
            std::lock_guard lock(m_mutex);
            // A page removes only its own window's listeners.
            if (auto found = m_listeners.find(id->get<uint64_t>());
                found != m_listeners.end() && found->second.label == call.caller.label && found->second.event == *event)
                m_listeners.erase(found);
            return Json();
        }
        if (command == "emit") {
            auto event = event_name(arguments);
            if (!event)
                return std::unexpected(event.error());
            app.emit(std::move(*event), payload());
            return Json();
        }
        if (command == "emit_to") {
            auto event = event_name(arguments);
            if (!event)
                return std::unexpected(event.error());
            auto target = event_target(arguments);
            if (!target)
                return std::unexpected(target.error());
            if (*target)
                app.emit_to(std::move(**target), std::move(*event), payload());
            else
                app.emit(std::move(*event), payload());
            return Json();
        }
        return std::nullopt;
    };
    return serve_if_known(call, run);
}

void EventPlugin::on_window_destroyed(App&, std::string_view label)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [&](auto const& entry) { return entry.second.label == label; });
}

} // namespace zephrin::shell::core_plugins
