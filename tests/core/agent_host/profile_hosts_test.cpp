/*
 * Checks that the stop of all profile hosts runs their stops side by side, gets past one that
 * throws and empties the table. Hosts that share a Rendezvous end their stops only when the
 * expected number have begun, so stops run one after another would be stuck until the helper's 5
 * second wait fails. The table outlives a single test, so each test registers its hosts, stops
 * them all and expects a count of zero.
 */
#include "core/agent_host/profile_hosts.h"

#include "base/async/one_shot.h"

#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using namespace zephrin;
using namespace std::chrono_literals;

namespace {

// Each host's stop ends only once every host's stop has begun: the whole stop finishes
// only when the stops run at the same time.
struct Rendezvous {
    std::mutex mutex;
    int count = 0;
    // Must be set before the stops begin and match the number of meeting hosts: a larger number
    // would leave them all waiting.
    int expected = 0;
    std::vector<std::function<void()>> waiting;
};

struct MeetingHost final : agent_host::ProfileHost {
    explicit MeetingHost(Rendezvous& rendezvous)
        : m_rendezvous(rendezvous)
    {
    }
    Task<void> stop_all_turns(std::chrono::milliseconds deadline) override
    {
        seen_deadline = deadline;
        OneShot<bool> met_all;
        std::vector<std::function<void()>> ending;
        {
            std::unique_lock lock(m_rendezvous.mutex);
            ++m_rendezvous.count;
            m_rendezvous.waiting.push_back([this, give = met_all.giver()] {
                // Set before the result is given, because giving it may let the stop, and with it
                // the test, move on.
                met = true;
                give(true);
            });
            // The last host to arrive takes the whole list, its own entry included. With three
            // hosts, the first two leave their entries at counts 1 and 2, and the third reaches 3
            // and ends all three. The swap is done under the lock but the calls come after it, so
            // a stop that resumes inside a call does not run with the mutex held.
            if (m_rendezvous.count == m_rendezvous.expected)
                ending.swap(m_rendezvous.waiting);
        }
        for (auto& end : ending)
            end();
        (void)co_await met_all.given();
    }
    Rendezvous& m_rendezvous;
    std::chrono::milliseconds seen_deadline { 0 };
    bool met = false;
};

// There is no co_await in the body, so this is an ordinary function: the exception leaves the call
// itself, before a Task exists.
struct ThrowingHost final : agent_host::ProfileHost {
    Task<void> stop_all_turns(std::chrono::milliseconds) override { throw std::runtime_error("broken host"); }
};

// Every host's stop, waited for: the tests' own thread may wait.
void stop_all_profile_hosts()
{
    std::promise<void> stopped;
    agent_host::stop_all_profile_hosts_async([&] { stopped.set_value(); });
    // The wait is longer than the 3 second deadline passed to the hosts. A failed ASSERT leaves
    // only this helper, and the calling test goes on.
    ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
}

} // namespace

TEST(ProfileHosts, every_host_is_stopped_at_once_with_a_3_second_deadline_and_the_table_empties)
{
    Rendezvous rendezvous;
    rendezvous.expected = 3;
    std::vector<std::shared_ptr<MeetingHost>> hosts;
    for (auto profile : { "a", "b", "c" }) {
        hosts.push_back(std::make_shared<MeetingHost>(rendezvous));
        agent_host::register_profile_host(profile, hosts.back());
    }
    EXPECT_EQ(agent_host::profile_host_count(), 3u);
    stop_all_profile_hosts();
    EXPECT_EQ(agent_host::profile_host_count(), 0u);
    for (auto const& host : hosts) {
        EXPECT_TRUE(host->met);
        EXPECT_EQ(host->seen_deadline, 3000ms);
    }
}

TEST(ProfileHosts, a_host_that_fails_to_stop_does_not_stop_the_others)
{
    Rendezvous rendezvous;
    // One, since the throwing host does not take part in the meeting.
    rendezvous.expected = 1;
    auto good = std::make_shared<MeetingHost>(rendezvous);
    agent_host::register_profile_host("bad", std::make_shared<ThrowingHost>());
    agent_host::register_profile_host("good", good);
    stop_all_profile_hosts();
    EXPECT_TRUE(good->met);
    EXPECT_EQ(agent_host::profile_host_count(), 0u);
}

TEST(ProfileHosts, stopping_with_no_hosts_returns_at_once)
{
    stop_all_profile_hosts();
    EXPECT_EQ(agent_host::profile_host_count(), 0u);
}
