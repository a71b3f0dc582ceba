/*
 * Tests the registry that holds the one recorded server, using real sleeper processes whose ends
 * are checked by pid. A start first calls reuse_or_clear with its key and sequence number, and
 * after spawning passes the child to record, which either keeps it or hands back the child that
 * lost. Between different keys the later sequence number wins; for the same key the first one
 * recorded stays. Children handed back are already killed, but the caller has to await them. After
 * kill_all the registry accepts no further record.
 */
#include "core/agent_serve/sidecar.h"
#include "support/sleeper.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace zephrin;
using agent_serve::SidecarRegistry;
using agent_serve::SidecarState;
using test_support::start_sleeper;

namespace {

// Braced initialisers run from left to right, so both concatenations read `key` before it is moved
// into its own field. Reordering the fields could leave them an emptied string.
SidecarState server(std::string key, uint64_t seq, std::string profile = "p")
{
    return { start_sleeper(), "token-" + key, "/work/" + key, std::move(key), std::move(profile), seq, 4000 };
}

// Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody has
// awaited still exists for this call, so a false result also shows that it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

} // namespace

TEST(Sidecar, a_running_server_of_the_same_key_is_reused_and_takes_the_later_sequence_number)
{
    SidecarRegistry registry;
    auto first = MUST(registry.record(server("a", 0)));
    EXPECT_TRUE(first.kept);
    // Reuse raises the recorded number from 0 to 5. Without that, the start numbered 3 below would
    // count as newer and replace the server.
    auto reused = registry.reuse_or_clear("a", 5);
    ASSERT_TRUE(reused.running);
    EXPECT_EQ(*reused.running, first.info);
    EXPECT_FALSE(reused.ended);
    // An older start of another key that finishes now does not replace it.
    auto older = MUST(registry.record(server("b", 3)));
    EXPECT_FALSE(older.kept);
    EXPECT_EQ(older.info, first.info);
    registry.kill_all();
}

TEST(Sidecar, a_start_of_another_key_ends_the_running_server_before_it_spawns)
{
    SidecarRegistry registry;
    auto first = MUST(registry.record(server("a", 0)));
    auto reuse = registry.reuse_or_clear("b", 1);
    EXPECT_FALSE(reuse.running);
    // Killed and handed back, for the start to await its end.
    ASSERT_TRUE(reuse.ended);
    // Awaiting comes before the pid check, since an unreaped child would still be found alive.
    EXPECT_EQ(reuse.ended->wait().kind, process::ExitStatus::Kind::Signalled);
    EXPECT_FALSE(alive(static_cast<pid_t>(first.info.pid)));
    EXPECT_FALSE(registry.running());
}

TEST(Sidecar, the_first_of_two_overlapping_starts_of_one_key_is_recorded_and_the_second_killed)
{
    SidecarRegistry registry;
    auto first = MUST(registry.record(server("a", 0)));
    auto second_state = server("a", 1);
    // The pid is read now because the state is moved into record on the next line.
    pid_t second_pid = second_state.child.pid();
    auto second = MUST(registry.record(std::move(second_state)));
    // The second start has the higher number, 1 against 0, and still loses: for an equal key the
    // number does not decide.
    EXPECT_FALSE(second.kept);
    EXPECT_EQ(second.info, first.info);
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.ended->pid(), second_pid);
    (void)second.ended->wait();
    EXPECT_FALSE(alive(second_pid));
    // A newer start of another key replaces the recorded server.
    auto newer = MUST(registry.record(server("b", 2)));
    EXPECT_TRUE(newer.kept);
    ASSERT_TRUE(newer.ended);
    (void)newer.ended->wait();
    EXPECT_FALSE(alive(static_cast<pid_t>(first.info.pid)));
    registry.kill_all();
}

TEST(Sidecar, stop_with_another_profile_keeps_the_server_and_without_a_profile_stops_any)
{
    SidecarRegistry registry;
    EXPECT_FALSE(registry.stop(std::nullopt));
    auto first = MUST(registry.record(server("a", 0, "mine")));
    // A profile that differs from the recorded one makes stop a refusal, not an error, and the
    // server runs on.
    EXPECT_FALSE(registry.stop(std::string("other")));
    EXPECT_TRUE(registry.running());
    EXPECT_TRUE(registry.stop(std::nullopt));
    // The pid is gone as soon as stop returns, so stop awaits the end itself and hands no child
    // back.
    EXPECT_FALSE(alive(static_cast<pid_t>(first.info.pid)));
    EXPECT_FALSE(registry.stop(std::nullopt));
}

TEST(Sidecar, a_server_that_ended_by_itself_is_forgotten_by_the_status)
{
    SidecarRegistry registry;
    auto first = MUST(registry.record(server("a", 0)));
    ::kill(static_cast<pid_t>(first.info.pid), SIGKILL);
    // The status reaps it; give the kernel the moment it needs to end the process.
    for (int i = 0; i < 200 && registry.running(); ++i)
        ::usleep(10000);
    // The loop allows 200 pauses of 10 ms, about 2 s in all. Asking running() is what makes the
    // registry notice the end.
    EXPECT_FALSE(registry.running());
}

TEST(Sidecar, the_shutdown_kill_ends_recorded_and_starting_children_and_refuses_later_records)
{
    SidecarRegistry registry;
    auto first = MUST(registry.record(server("a", 0)));
    auto starting = start_sleeper();
    // Between spawn and record a child is known to the registry by its pid alone, and the shutdown
    // has to reach it there too.
    registry.track(starting.pid());
    registry.kill_all();
    EXPECT_FALSE(alive(static_cast<pid_t>(first.info.pid)));
    // The registry only signalled this child; its status is still there for the owner to collect.
    auto status = starting.wait();
    EXPECT_EQ(status.kind, process::ExitStatus::Kind::Signalled);

    auto late = server("b", 1);
    pid_t late_pid = late.child.pid();
    // The error carries no child back, so a refused record has to end and reap the late child
    // itself; the pid check below relies on that.
    auto refused = registry.record(std::move(late));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, agent_serve::SHUT_DOWN_TEXT);
    EXPECT_FALSE(alive(late_pid));
    EXPECT_FALSE(registry.running());
}
