#include "core/agent_host/profile_hosts.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace zephrin::agent_host {

namespace {

    std::mutex s_mutex;

    ProfileHostTable& hosts()
    {
        static ProfileHostTable table;
        return table;
    }

} // namespace

void register_profile_host(std::string profile, std::shared_ptr<ProfileHost> host)
{
    std::lock_guard lock(s_mutex);
    hosts().insert_or_assign(std::move(profile), std::move(host));
}

size_t profile_host_count()
{
    std::lock_guard lock(s_mutex);
    return hosts().size();
}

void with_profile_hosts(std::function<void(ProfileHostTable&)> const& visit)
{
    std::lock_guard lock(s_mutex);
    visit(hosts());
}

void stop_all_profile_hosts_async(std::function<void()> done)
{
    ProfileHostTable taken;
    {
        std::lock_guard lock(s_mutex);
        taken.swap(hosts());
        for (auto& [profile, host] : taken)
            host->release_clients();
    }
    // Every stop starts now and runs its deadline at the same time as the others: the
    // whole stop takes as long as the slowest host, not the sum of them.
    auto remaining = std::make_shared<std::atomic<size_t>>(taken.size() + 1);
    auto arrive = [remaining, done = std::make_shared<std::function<void()>>(std::move(done))] {
        if (remaining->fetch_sub(1) == 1 && *done)
            (*done)();
    };
    for (auto& [profile, host] : taken) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto arrive_once = [once, arrive] {
            if (!once->exchange(true))
                arrive();
        };
        // A host that fails to stop must not take the shutdown down with it.
        try {
            host->stop_all_turns(HOST_STOP_DEADLINE).start(arrive_once, [arrive_once](std::exception_ptr) {
                arrive_once();
            });
        } catch (...) {
            arrive_once();
        }
    }
    arrive();
}

} // namespace zephrin::agent_host
