#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zephrin::agent_host {

inline constexpr std::chrono::milliseconds HUB_STOP_DEADLINE { 3000 };

// One in-process agent hub (one per profile). The session hub implements it; the
// stop ends within the deadline plus one of its polling intervals.
class AgentHub {
public:
    virtual ~AgentHub() = default;

    // Aborts every running turn and pending permission request of the hub's sessions;
    // `done` runs once, on any thread, when no turn runs any more or the deadline has
    // passed. Returns at once: the stop waits on the runtime, holding no thread.
    virtual void stop_all_turns(std::chrono::milliseconds deadline, std::function<void()> done) = 0;

    // Lets go of whatever the entry holds besides the hub (its clients' channels); called
    // under the table's lock once the entry is out of the table.
    virtual void release_clients() { }
};

using AgentHubTable = std::map<std::string, std::shared_ptr<AgentHub>>;

// Puts a hub into the process-wide table under its profile, replacing one there.
void register_agent_hub(std::string profile, std::shared_ptr<AgentHub>);
size_t agent_hub_count();

// Runs `visit` on the table under its lock, the one lock of the process-wide table of
// hosts. `visit` must not wait: no stop, no model request, no channel send.
void with_agent_hubs(std::function<void(AgentHubTable&)> const& visit);

// Takes every hub out of the table (leaving it empty), then stops all of them at once,
// each with a 3-second deadline; `done` runs once every stop has finished. The table's
// lock is not held while the hubs stop.
void stop_all_agent_hubs_async(std::function<void()> done);

} // namespace zephrin::agent_host
