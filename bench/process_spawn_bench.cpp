#include "base/cgroup.h"
#include "base/process.h"

#include <benchmark/benchmark.h>

using namespace zephrin;

namespace {

// A short command from its start to its end, as a command of the program runs it: with its
// tree held by the marks alone, or in a control group of its own of either version (the
// group is made, entered by the child before its program and removed once it ended).
// A version this process may not make groups in is skipped.
void run_true(benchmark::State& state, char const* holding)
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
    process::RunOptions options;
    options.spawn.program = "/bin/true";
    for (auto _ : state) {
        auto output = process::run(options);
        benchmark::DoNotOptimize(output);
    }
    process::use_tree_cgroups(nullptr);
}

} // namespace

BENCHMARK_CAPTURE(run_true, tree_marks_alone, "marks")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_true, cgroup_version_2, "cgroup2")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_true, cgroup_version_1, "cgroup1")->Unit(benchmark::kMicrosecond);
