#pragma once

#include "shell/plugin.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zephrin::widgets {

// The "global-shortcut" plug-in: system-wide shortcuts for the interface, over the
// shell's window service (X11 key grabs on the desktop, the harness's "shortcut"
// control headless). Commands:
//   register {shortcuts, handler}   registers each accelerator; every press and
//                                   release goes to the handler channel as
//                                   {shortcut, id, state: "Pressed" | "Released"};
//   register_all                    the same;
//   unregister {shortcuts}, unregister_all, is_registered {shortcut}.
// A shortcut the desktop refuses fails the call with the desktop's reason; those of
// the same call registered before it stay. Calls arrive on the UI thread.
class GlobalShortcutPlugin final : public shell::Plugin {
public:
    GlobalShortcutPlugin();
    std::string_view name() const override { return "global-shortcut"; }
    shell::CommandSet const& commands() const override { return m_commands; }

private:
    shell::CommandSet m_commands;
    // Canonical accelerator text -> the window service's id; UI thread.
    std::map<std::string, uint64_t> m_registered;
    uint64_t m_next_event_id = 1;
};

} // namespace zephrin::widgets
