#include "core/agent_host/agent_hubs.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zephrin::agent_host {

namespace {

    std::mutex s_mutex;

    AgentHubTable& hubs()
    {
        static AgentHubTable table;
        return table;
    }

} // namespace

void register_agent_hub(std::string profile, std::shared_ptr<AgentHub> hub)
{
    std::lock_guard lock(s_mutex);
    hubs().insert_or_assign(std::move(profile), std::move(hub));
}

size_t agent_hub_count()
{
    std::lock_guard lock(s_mutex);
    return hubs().size();
}

void with_agent_hubs(std::function<void(AgentHubTable&)> const& visit)
{
    std::lock_guard lock(s_mutex);
    visit(hubs());
}

void stop_all_agent_hubs()
{
    AgentHubTable taken;
    {
        std::lock_guard lock(s_mutex);
        taken.swap(hubs());
        for (auto& [profile, hub] : taken)
            hub->release_clients();
    }
    // One thread per hub so that every deadline runs at the same time: the whole stop
    // takes as long as the slowest hub, not the sum of them.
    std::vector<std::jthread> stops;
    stops.reserve(taken.size());
    for (auto& [profile, hub] : taken)
        stops.emplace_back([hub] {
            // A hub that fails to stop must not take the shutdown down with it.
            try {
                hub->stop_all_turns(HUB_STOP_DEADLINE);
            } catch (...) {
            }
        });
}

} // namespace zephrin::agent_host
