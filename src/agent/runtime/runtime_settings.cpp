/*
 * Keeps one process-wide settings record behind a shared lock: it is replaced whole and read as a
 * copy, so no caller holds a reference into it. The display names are worked out from such a copy
 * at each call.
 */
#include "agent/runtime/runtime_settings.h"

#include "agent/text/text.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace zephrin::agent {

namespace {

    std::shared_mutex s_lock;
    AgentRuntimeSettings s_settings;

    std::string display_name(std::optional<std::string> const& set, char const* variable, char const* fallback)
    {
        // A value from the host is taken as it is, even when empty; the blank test applies to the
        // environment's value.
        if (set)
            return *set;
        if (char const* value = std::getenv(variable)) {
            auto trimmed = trim(value);
            if (!trimmed.empty())
                return std::string(trimmed);
        }
        return fallback;
    }

} // namespace

void agent_runtime_settings_set(AgentRuntimeSettings settings)
{
    std::unique_lock lock(s_lock);
    s_settings = std::move(settings);
}

AgentRuntimeSettings agent_runtime_settings_get()
{
    std::shared_lock lock(s_lock);
    return s_settings;
}

std::string assistant_display_name()
{
    return display_name(agent_runtime_settings_get().assistant_name, "TAVO_ASSISTANT_NAME", "Tavo");
}

std::string product_display_name()
{
    return display_name(agent_runtime_settings_get().product_name, "TAVO_PRODUCT_NAME", "Veltrix");
}

} // namespace zephrin::agent
