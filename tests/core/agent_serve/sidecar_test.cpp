#include "core/agent_serve/sidecar.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace zephrin;

namespace {

process::Child start_sleeper()
{
    process::SpawnOptions options;
    options.program = "sleep";
    options.arguments = { "60" };
    options.stdout_stream = process::Stream::Null;
    options.stderr_stream = process::Stream::Null;
    return MUST(process::Child::spawn(options));
}

} // namespace

TEST(Sidecar, killing_ends_the_recorded_server_and_clears_the_record)
{
    agent_serve::SidecarState state;
    state.kill(); // nothing recorded: nothing happens
    state.record(start_sleeper(), "127.0.0.1:1");
    int pid = *state.pid();
    EXPECT_TRUE(state.running());
    state.kill();
    EXPECT_FALSE(state.running());
    EXPECT_FALSE(state.pid());
    EXPECT_NE(::kill(pid, 0), 0);
    state.kill();
}

TEST(Sidecar, recording_a_new_server_ends_the_old_one)
{
    agent_serve::SidecarState state;
    state.record(start_sleeper(), "127.0.0.1:1");
    int old_pid = *state.pid();
    state.record(start_sleeper(), "127.0.0.1:2");
    EXPECT_NE(::kill(old_pid, 0), 0);
    EXPECT_TRUE(state.running());
    state.kill();
}
