#pragma once

#include "shell/app.h"

#include <string_view>

namespace zephrin::bridge {

// Which managed states the program registers, by the type name the command table
// uses ("TunnelManager"). The table names a state by text because it is constant data
// and cannot name C++ types of the feature modules; the owner of a state registers
// here how to see whether the application holds it.
using StatePresence = bool (*)(shell::App&);

// Registers (or replaces) the presence test of a state. Start-up, before calls arrive.
void register_managed_state(std::string_view type_name, StatePresence);

template<typename T> void register_managed_state(std::string_view type_name)
{
    register_managed_state(type_name, [](shell::App& app) { return app.state<T>() != nullptr; });
}

// Whether the application holds the named state; false for a name nobody registered.
// The dispatcher's state check (CommandSet::set_checks).
bool managed_state_present(shell::App&, std::string_view type_name);

} // namespace zephrin::bridge
