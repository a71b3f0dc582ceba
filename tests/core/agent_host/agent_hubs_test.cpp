/*
 * Checks that stopping the agent hubs asks them together, gives them the same deadline, gets past
 * a hub that throws and empties the table. Hubs are registered under a profile name, the stop is
 * started, and a promise waits up to five seconds for its callback. The hubs of the first test
 * share a counter and a list of callbacks, so none of them ends until the last has been asked.
 */
#include "core/agent_host/agent_hubs.h"

#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using namespace zephrin;
using namespace std::chrono_literals;

namespace {

// Each hub's stop ends only once every hub's stop has begun: the whole stop finishes
// only when the stops run at the same time.
struct Rendezvous {
    std::mutex mutex;
    int count = 0;
    int expected = 0;
    // End callbacks of the hubs asked so far; the hub that brings count up to expected takes them
    // and runs them.
    std::vector<std::function<void()>> waiting;
};

struct MeetingHub final : agent_host::AgentHub {
    explicit MeetingHub(Rendezvous& rendezvous)
        : m_rendezvous(rendezvous)
    {
    }
    void stop_all_turns(std::chrono::milliseconds deadline, std::function<void()> done) override
    {
        seen_deadline = deadline;
        std::vector<std::function<void()>> ending;
        {
            std::unique_lock lock(m_rendezvous.mutex);
            ++m_rendezvous.count;
            m_rendezvous.waiting.push_back([this, done] {
                met = true;
                done();
            });
            if (m_rendezvous.count == m_rendezvous.expected)
                ending.swap(m_rendezvous.waiting);
        }
        // Run without the lock, since done is outside code and may lead to another hub's stop,
        // which takes the same mutex.
        for (auto& end : ending)
            end();
    }
    Rendezvous& m_rendezvous;
    std::chrono::milliseconds seen_deadline { 0 };
    bool met = false;
};

struct ThrowingHub final : agent_host::AgentHub {
    void stop_all_turns(std::chrono::milliseconds, std::function<void()>) override
    {
        // Leaves without calling done, so the whole stop must count the throw as an end, or its
        // own callback would not come.
        throw std::runtime_error("broken hub");
    }
};

// Every hub's stop, waited for: the tests' own thread may wait.
void stop_all_agent_hubs()
{
    std::promise<void> stopped;
    agent_host::stop_all_agent_hubs_async([&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
}

} // namespace

TEST(AgentHubs, every_hub_is_stopped_at_once_with_a_3_second_deadline_and_the_table_empties)
{
    Rendezvous rendezvous;
    rendezvous.expected = 3;
    // References of the test's own, so the hubs can still be examined once the table has let go of
    // them.
    std::vector<std::shared_ptr<MeetingHub>> hubs;
    for (auto profile : { "a", "b", "c" }) {
        hubs.push_back(std::make_shared<MeetingHub>(rendezvous));
        agent_host::register_agent_hub(profile, hubs.back());
    }
    EXPECT_EQ(agent_host::agent_hub_count(), 3u);
    stop_all_agent_hubs();
    EXPECT_EQ(agent_host::agent_hub_count(), 0u);
    for (auto const& hub : hubs) {
        EXPECT_TRUE(hub->met);
        EXPECT_EQ(hub->seen_deadline, 3000ms);
    }
}

TEST(AgentHubs, a_hub_that_fails_to_stop_does_not_stop_the_others)
{
    Rendezvous rendezvous;
    // One is enough: the throwing hub does not count itself, so the good one ends as soon as it is
    // asked.
    rendezvous.expected = 1;
    auto good = std::make_shared<MeetingHub>(rendezvous);
    agent_host::register_agent_hub("bad", std::make_shared<ThrowingHub>());
    agent_host::register_agent_hub("good", good);
    stop_all_agent_hubs();
    EXPECT_TRUE(good->met);
    EXPECT_EQ(agent_host::agent_hub_count(), 0u);
}

TEST(AgentHubs, stopping_with_no_hubs_returns_at_once)
{
    stop_all_agent_hubs();
    EXPECT_EQ(agent_host::agent_hub_count(), 0u);
}
