#pragma once

#include "shell/plugin.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zephrin::shell::core_plugins {

// The core "event" group: pages emit application events, to everyone or to one window,
// and register their listeners. Events reach every window's page through the backend
// and every native listener (such as the set-up hook's "frontend-ready"); a page's
// listener is a record of the window that made it, dropped with the window.
class EventPlugin final : public Plugin {
public:
    EventPlugin();
    std::string_view name() const override { return "event"; }
    CommandSet const& commands() const override { return m_commands; }
    void on_window_destroyed(App&, std::string_view label) override;

private:
    struct Listener {
        std::string label;
        std::string event;
    };

    CommandSet m_commands;
    mutable std::mutex m_mutex;
    std::map<uint64_t, Listener> m_listeners;
    uint64_t m_next_id = 1;
};

// Whether `name` is a valid event name: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

} // namespace zephrin::shell::core_plugins
