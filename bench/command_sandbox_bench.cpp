// What the command sandbox adds to the start of a command: the shell tool's whole work for
// one command of a session (its temporary folder made once, then per command the file
// ruleset with the walk around the denied folders, the network ruleset with the loopback
// ports read, the proxy's listener opened and closed; where the kernel gives commands
// namespaces of their own, the session's made once and per command the mount namespace's
// plan, the command's /dev/shm folder and the channel its listeners come back on) and the
// child entering it, against the same command started unconfined. Run it as the user the
// program runs as: root needs no user namespace, and reads more of its home. The command
// is `/bin/sh -c true`, as the tool starts its shell; each round starts one of each in
// turn, so both meet the same load, and times it from before the limits are built to the
// child's end.

#include "agent/sandbox/command_sandbox.h"
#include "base/async/runtime.h"
#include "base/process/process.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>

using namespace zephrin;

namespace {

double run_once(process::SpawnOptions const& options)
{
    auto start = std::chrono::steady_clock::now();
    auto child = process::Child::spawn(options);
    if (!child)
        return -1;
    child->wait();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void sandboxed_against_unconfined(benchmark::State& state)
{
    if (!agent::sandbox::CommandSandbox::available()) {
        state.SkipWithError(agent::sandbox::kernel_support().reason.c_str());
        return;
    }
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 });
    auto sandbox = agent::sandbox::CommandSandbox::create({ .runtime = &runtime });
    auto workspace = std::filesystem::current_path();
    process::SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = { "-c", "true" };
    options.stdout_stream = process::Stream::Null;
    options.stderr_stream = process::Stream::Null;
    options.privileges = process::Privileges::NoNewPrivileges;
    double sandboxed = 0;
    double unconfined = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto confined = sandbox->confine(workspace, "true", {});
        if (!confined) {
            state.SkipWithError(confined.error().message.c_str());
            return;
        }
        auto with = options;
        with.confinement = confined->confinement;
        auto ran = run_once(with);
        confined->keep_alive.reset();
        sandboxed += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        unconfined += run_once(options);
        benchmark::DoNotOptimize(ran);
    }
    auto rounds = static_cast<double>(state.iterations());
    state.counters["sandboxed_us"] = sandboxed / rounds;
    state.counters["unconfined_us"] = unconfined / rounds;
    state.counters["extra_us"] = (sandboxed - unconfined) / rounds;
}

// The limits alone, without a child: what the parent spends before the spawn.
void limits_alone(benchmark::State& state)
{
    if (!agent::sandbox::CommandSandbox::available()) {
        state.SkipWithError(agent::sandbox::kernel_support().reason.c_str());
        return;
    }
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 });
    auto sandbox = agent::sandbox::CommandSandbox::create({ .runtime = &runtime });
    auto workspace = std::filesystem::current_path();
    for (auto _ : state) {
        auto confined = sandbox->confine(workspace, "true", {});
        benchmark::DoNotOptimize(confined);
    }
}

} // namespace

BENCHMARK(sandboxed_against_unconfined)->Unit(benchmark::kMicrosecond)->MinTime(3);
BENCHMARK(limits_alone)->Unit(benchmark::kMicrosecond)->MinTime(2);
