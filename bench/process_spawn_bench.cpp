#include "base/async/runtime.h"
#include "base/process/cgroup.h"
#include "base/process/process.h"

#include <benchmark/benchmark.h>
#include <future>
#include <memory>

using namespace zephrin;

namespace {

// A short command from its start to its end through run_async, with its tree held by the
// marks alone, or in a control group of its own of either version (the group is made,
// entered by the child before its program and removed once it ended). A version this
// process may not make groups in is skipped.
// On the runtime's worker threads, as a command of the program runs it, the benchmark's
// thread waiting for each completion: the time includes the hand-overs between the
// workers and to that thread. On a runtime the benchmark's thread turns itself, as a test
// runs it: the runner's own cost. The CPU time is the whole process's (not the child's).
void run_true(benchmark::State& state, char const* holding, Driver driver)
{
    std::shared_ptr<process::TreeCgroups> groups;
    if (std::string_view(holding) != "marks") {
        auto opened = process::open_tree_cgroups(
            std::string_view(holding) == "cgroup2" ? process::CgroupVersion::Two : process::CgroupVersion::One);
        if (!opened) {
            state.SkipWithError(opened.error().message.c_str());
            return;
        }
        groups = std::move(*opened);
    }
    process::use_tree_cgroups(groups);
    Runtime runtime(RuntimeOptions { .driver = driver });
    auto sequence = runtime.make_sequence();
    process::RunOptions options;
    options.spawn.program = "/bin/true";
    for (auto _ : state) {
        auto ended = std::make_shared<std::promise<ErrorOr<process::Output>>>();
        auto result = ended->get_future();
        process::run_async(runtime, options, sequence,
            [ended](ErrorOr<process::Output> output) { ended->set_value(std::move(output)); });
        if (driver == Driver::Caller) {
            while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready && runtime.turn()) { }
        }
        auto output = result.get();
        benchmark::DoNotOptimize(output);
    }
    runtime.shutdown();
    process::use_tree_cgroups(nullptr);
}

} // namespace

#define ZEPHRIN_SPAWN_BENCH(name, holding, driver)                                                                     \
    BENCHMARK_CAPTURE(run_true, name, holding, driver)                                                                 \
        ->Unit(benchmark::kMicrosecond)                                                                                \
        ->UseRealTime()                                                                                                \
        ->MeasureProcessCPUTime()

ZEPHRIN_SPAWN_BENCH(tree_marks_alone_on_workers, "marks", Driver::Threads);
ZEPHRIN_SPAWN_BENCH(cgroup_version_2_on_workers, "cgroup2", Driver::Threads);
ZEPHRIN_SPAWN_BENCH(cgroup_version_1_on_workers, "cgroup1", Driver::Threads);
ZEPHRIN_SPAWN_BENCH(tree_marks_alone_turned, "marks", Driver::Caller);
ZEPHRIN_SPAWN_BENCH(cgroup_version_2_turned, "cgroup2", Driver::Caller);
ZEPHRIN_SPAWN_BENCH(cgroup_version_1_turned, "cgroup1", Driver::Caller);
