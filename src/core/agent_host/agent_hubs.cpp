#include "core/agent_host/agent_hubs.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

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

void stop_all_agent_hubs_async(std::function<void()> done)
{
    AgentHubTable taken;
    {
        std::lock_guard lock(s_mutex);
        taken.swap(hubs());
        for (auto& [profile, hub] : taken)
            hub->release_clients();
    }
    // Every stop starts now and runs its deadline at the same time as the others: the
    // whole stop takes as long as the slowest hub, not the sum of them.
    auto remaining = std::make_shared<std::atomic<size_t>>(taken.size() + 1);
    auto arrive = [remaining, done = std::make_shared<std::function<void()>>(std::move(done))] {
        if (remaining->fetch_sub(1) == 1 && *done)
            (*done)();
    };
    for (auto& [profile, hub] : taken) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto arrive_once = [once, arrive] {
            if (!once->exchange(true))
                arrive();
        };
        // A hub that fails to stop must not take the shutdown down with it.
        try {
            hub->stop_all_turns(HUB_STOP_DEADLINE, arrive_once);
        } catch (...) {
            arrive_once();
        }
    }
    arrive();
}

} // namespace zephrin::agent_host
