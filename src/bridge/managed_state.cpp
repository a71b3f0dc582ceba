/*
 * Keeps one process-wide list of presence tests, keyed by type name, behind a mutex. Registering
 * fills it, and a query picks the test for a name and runs it on the application.
 */
#include "bridge/managed_state.h"

#include <mutex>
#include <string>
#include <vector>

namespace zephrin::bridge {

namespace {

    struct Registration {
        std::string type_name;
        StatePresence presence;
    };

    struct Registry {
        std::mutex mutex;
        std::vector<Registration> entries;
    };

    Registry& registry()
    {
        static Registry instance;
        return instance;
    }

} // namespace

void register_managed_state(std::string_view type_name, StatePresence presence)
{
    auto& states = registry();
    std::lock_guard lock(states.mutex);
    // Replacing in place keeps each name in the list once, so a query matches at most one entry.
    for (auto& entry : states.entries) {
        if (entry.type_name == type_name) {
            entry.presence = presence;
            return;
        }
    }
    states.entries.push_back({ std::string(type_name), presence });
}

bool managed_state_present(shell::App& app, std::string_view type_name)
{
    StatePresence presence = nullptr;
    {
        auto& states = registry();
        std::lock_guard lock(states.mutex);
        for (auto const& entry : states.entries) {
            if (entry.type_name == type_name)
                presence = entry.presence;
        }
    }
    // Runs after the lock is released, so a test may itself use the registry without deadlock.
    return presence && presence(app);
}

} // namespace zephrin::bridge
