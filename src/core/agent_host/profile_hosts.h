#pragma once

#include "base/async/task.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zephrin::agent_host {

inline constexpr std::chrono::milliseconds HOST_STOP_DEADLINE { 3000 };

// What the process-wide table holds for one profile: its in-process host, seen only as
// something to stop. AgentHost implements it around the profile's agent hub; the stop
// ends within the deadline plus one of the hub's polling intervals.
class ProfileHost {
public:
    virtual ~ProfileHost() = default;

    // Aborts every running turn and pending permission request of the host's sessions;
    // ends when no turn runs any more or the deadline has passed. The stop waits on the
    // runtime, holding no thread.
    virtual Task<void> stop_all_turns(std::chrono::milliseconds deadline) = 0;

    // Lets go of whatever the entry holds besides the hub (its clients' channels); called
    // under the table's lock once the entry is out of the table.
    virtual void release_clients() { }
};

using ProfileHostTable = std::map<std::string, std::shared_ptr<ProfileHost>>;

// Puts a host into the process-wide table under its profile, replacing one there.
void register_profile_host(std::string profile, std::shared_ptr<ProfileHost>);
size_t profile_host_count();

// Runs `visit` on the table under its lock, the one lock of the process-wide table of
// hosts. `visit` must not wait: no stop, no model request, no channel send.
void with_profile_hosts(std::function<void(ProfileHostTable&)> const& visit);

// Takes every host out of the table (leaving it empty), then stops all of them at once,
// each with a 3-second deadline; `done` runs once every stop has finished. The table's
// lock is not held while the hosts stop.
void stop_all_profile_hosts_async(std::function<void()> done);

} // namespace zephrin::agent_host
