// The agent's search tools on a large source tree, beside the command-line searchers they
// are measured against: grep beside `rg` (and `grep -r`), glob beside `fdfind`. The tree
// (50,000 files, about 500 MB) is made once in ZEPHRIN_SEARCH_TREE (default
// $TMPDIR/zephrin-search-bench-tree) and kept; the first iteration warms the page cache.
// Wall time is the figure ("real_time"); the external tools run through the shell with
// their output thrown away, so each of their figures includes one fork and exec.
//
// The options are the closest equivalents of the tools' own: rg with line numbers, 30
// hits a file, the 2 MiB size limit, no memory maps and the exclusion globs; fd with
// hidden and ignored files shown (glob ignores neither). The pattern is rare, so both walk
// the whole tree. The walks and grep's search are single-threaded (grep is one tool call's
// work on the blocking pool). rg and fd run once with one thread (-j1) and once with their
// default thread count. grep and rg -j1 run once more ignoring case.
//
// bench/search_vs_peers.py sets one tool call a process beside one run of fdfind -j1 and
// rg -j1, interleaved on one core, with the hits compared; its figures are the README's.
#include "agent/tools/glob_tool.h"
#include "agent/tools/grep_tool.h"
#include "agent/tools/search_walk.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace zephrin::agent;
namespace fs = std::filesystem;

namespace {

constexpr int TOP_FOLDERS = 50;
constexpr int MID_FOLDERS = 20;
constexpr int FILES_PER_FOLDER = 50;
constexpr size_t FILE_BYTES = 10000;
constexpr std::string_view PATTERN = "ZQX_[0-9]+_RARE";

std::string const& tree_root()
{
    static std::string const root = [] {
        std::string folder;
        if (char const* chosen = std::getenv("ZEPHRIN_SEARCH_TREE"); chosen && *chosen)
            folder = chosen;
        else
            folder = (fs::temp_directory_path() / "zephrin-search-bench-tree").string();
        if (fs::exists(fs::path(folder) / ".complete"))
            return folder;
        static constexpr std::string_view WORDS[] = { "auto", "result", "=", "compute(", "value,", "index);", "if",
            "(count", ">", "limit)", "return", "std::string", "buffer;", "for", "const&", "item", ":", "items)", "{",
            "}", "// note", "template", "<typename", "T>", "namespace", "zephrin" };
        uint32_t state = 12345;
        auto next = [&] {
            state = state * 1664525u + 1013904223u;
            return state >> 8;
        };
        int file_number = 0;
        for (int top = 0; top < TOP_FOLDERS; ++top) {
            for (int mid = 0; mid < MID_FOLDERS; ++mid) {
                fs::path dir = fs::path(folder) / ("mod" + std::to_string(top)) / ("part" + std::to_string(mid));
                fs::create_directories(dir);
                for (int i = 0; i < FILES_PER_FOLDER; ++i, ++file_number) {
                    std::string text;
                    text.reserve(FILE_BYTES + 100);
                    while (text.size() < FILE_BYTES) {
                        std::string line = "    ";
                        for (int w = 0, n = 4 + static_cast<int>(next() % 8); w < n; ++w) {
                            line += WORDS[next() % std::size(WORDS)];
                            line += ' ';
                        }
                        text += line + "\n";
                    }
                    if (file_number % 1000 == 7)
                        text += "    marker(ZQX_" + std::to_string(file_number) + "_RARE);\n";
                    std::string name = (i == 3 && mid % 10 == 0 ? "config_" + std::to_string(file_number) + ".json"
                                                                : "file" + std::to_string(i) + (i % 2 ? ".cpp" : ".h"));
                    std::ofstream(dir / name, std::ios::binary) << text;
                }
            }
        }
        std::ofstream(fs::path(folder) / ".complete") << "done\n";
        return folder;
    }();
    return root;
}

void run_shell(benchmark::State& state, std::string const& command)
{
    if (std::system((command + " >/dev/null 2>&1; test $? -le 1").c_str()) != 0) {
        state.SkipWithError(("not runnable: " + command).c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system((command + " >/dev/null 2>&1").c_str()));
}

bool have(char const* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) == 0; }

std::string rg_command(std::string const& threads)
{
    return "rg " + threads + " -n -m 30 --max-filesize 2M --no-mmap -g '!.env' -g '!.env.*' "
        + "-g '!*.{pem,key,p12,pfx,keystore,jks}' -g '!{.ssh,.aws,.azure,.gnupg}/**' '" + std::string(PATTERN) + "' '"
        + tree_root() + "'";
}

void BM_GrepTool(benchmark::State& state, IgnoreCase ignore_case)
{
    std::string const& root = tree_root();
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = grep_search_files(root, std::string(PATTERN), std::nullopt, ignore_case, {}).text;
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["result_bytes"] = static_cast<double>(bytes);
}

void BM_Ripgrep_OneThread(benchmark::State& state, IgnoreCase ignore_case)
{
    if (!have("rg"))
        return state.SkipWithError("ripgrep (rg) is not installed");
    run_shell(state, rg_command(ignore_case == IgnoreCase::Yes ? "-j1 -i" : "-j1"));
}

void BM_Ripgrep(benchmark::State& state)
{
    if (!have("rg"))
        return state.SkipWithError("ripgrep (rg) is not installed");
    run_shell(state, rg_command(""));
}

void BM_GrepRecursive(benchmark::State& state)
{
    run_shell(state, "grep -rnE '" + std::string(PATTERN) + "' '" + tree_root() + "'");
}

void BM_GlobTool(benchmark::State& state)
{
    std::string const& root = tree_root();
    size_t hits = 0;
    for (auto _ : state) {
        auto text = format_glob_result(glob_collect_files(root, "config_*.json"));
        hits = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["result_bytes"] = static_cast<double>(hits);
}

std::string fd_command(char const* threads)
{
    return "fdfind " + std::string(threads) + " -H -I --glob 'config_*.json' '" + tree_root() + "'";
}

void BM_Fd_OneThread(benchmark::State& state)
{
    if (!have("fdfind"))
        return state.SkipWithError("fd-find (fdfind) is not installed");
    run_shell(state, fd_command("-j1"));
}

void BM_Fd(benchmark::State& state)
{
    if (!have("fdfind"))
        return state.SkipWithError("fd-find (fdfind) is not installed");
    run_shell(state, fd_command(""));
}

} // namespace

BENCHMARK_CAPTURE(BM_GrepTool, case, IgnoreCase::No)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Ripgrep_OneThread, case, IgnoreCase::No)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_GrepTool, ignore_case, IgnoreCase::Yes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Ripgrep_OneThread, ignore_case, IgnoreCase::Yes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GrepRecursive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GlobTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Fd_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Fd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
