// Look-ups in the embedded interface's asset table and decoding throughput.
//
// A look-up must not allocate: every `operator new` of the process is counted, and a
// look-up benchmark that sees one fails. Decoding is measured on a generated table in
// the interface's shape (1,725 paths) whose scripts are text of a realistic mix.

#include "asset_image_builder.h"
#include "base/assets/asset_table.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>
#include <random>

namespace {

std::atomic<uint64_t> g_allocations { 0 };

}

// The replacements pair malloc with free; GCC cannot see that through the inlined
// delete of library code and warns of a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

#pragma GCC diagnostic pop

namespace {

using namespace zephrin;

// Script-like text: identifiers and punctuation drawn from a small vocabulary, so it
// compresses about as well as minified scripts do.
std::vector<uint8_t> script_text(std::mt19937& random, size_t size)
{
    static constexpr std::string_view WORDS[] = { "function", "return", "const", "let", "this", "=>", "(", ")", "{",
        "}", ";", ".", "props", "state", "value", "length", "map", "filter", "null", "undefined", "await", "async",
        "import", "export", "default", "true", "false", "if", "else", "for" };
    std::vector<uint8_t> text;
    text.reserve(size + 16);
    std::uniform_int_distribution<size_t> pick(0, std::size(WORDS) - 1);
    std::uniform_int_distribution<int> letter('a', 'z');
    while (text.size() < size) {
        auto const word = WORDS[pick(random)];
        text.insert(text.end(), word.begin(), word.end());
        if (pick(random) % 5 == 0) {
            for (int i = 0; i < 3; ++i)
                text.push_back(static_cast<uint8_t>(letter(random)));
        }
        text.push_back(' ');
    }
    return text;
}

struct GeneratedTable {
    std::vector<uint8_t> image;
    InterfaceAssetTable table;
    std::vector<std::string> keys;
    uint64_t decoded_bytes = 0;
};

GeneratedTable const& generated_table()
{
    static GeneratedTable const generated = [] {
        GeneratedTable result;
        std::mt19937 random(7);
        std::vector<asset_gen::InputFile> files;
        for (int i = 0; i < 1725; ++i) {
            std::string path = "/assets/chunk-" + std::to_string(i) + "-B0pgYr73.js";
            // Most files are small; every 16th is a larger bundle.
            size_t const size = i % 16 == 0 ? 48 * 1024 : 512;
            files.push_back({ path, script_text(random, size) });
            result.keys.push_back(std::move(path));
            result.decoded_bytes += files.back().contents.size();
        }
        result.image = MUST(asset_gen::build_asset_image(std::move(files)));
        result.table = MUST(InterfaceAssetTable::from_image(result.image));
        return result;
    }();
    return generated;
}

void check_no_allocation(benchmark::State& state, uint64_t before, uint64_t lookups)
{
    uint64_t const allocations = g_allocations.load() - before;
    state.counters["allocations_per_lookup"] = lookups ? double(allocations) / double(lookups) : 0;
    if (allocations != 0)
        state.SkipWithError("a look-up allocated");
}

void lookup_in_embedded_table(benchmark::State& state)
{
    InterfaceAssetTable const& table = embedded_interface_assets();
    std::string_view const keys[] = { "/index.html", "/embed-launch.html", "/bridge.js", "/huddle" };
    uint64_t lookups = 0;
    uint64_t const before = g_allocations.load();
    for (auto _ : state) {
        for (auto key : keys)
            benchmark::DoNotOptimize(table.find_stream(key));
        lookups += std::size(keys);
    }
    check_no_allocation(state, before, lookups);
    state.SetItemsProcessed(static_cast<int64_t>(lookups));
}
BENCHMARK(lookup_in_embedded_table);

void lookup_in_interface_sized_table(benchmark::State& state)
{
    auto const& generated = generated_table();
    uint64_t lookups = 0;
    size_t next = 0;
    uint64_t const before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(generated.table.find_stream(generated.keys[next]));
        next = next + 1 == generated.keys.size() ? 0 : next + 1;
        ++lookups;
    }
    check_no_allocation(state, before, lookups);
    state.SetItemsProcessed(static_cast<int64_t>(lookups));
}
BENCHMARK(lookup_in_interface_sized_table);

void decode_every_asset(benchmark::State& state)
{
    auto const& generated = generated_table();
    for (auto _ : state) {
        for (auto const& key : generated.keys)
            benchmark::DoNotOptimize(generated.table.read(key));
    }
    state.SetBytesProcessed(static_cast<int64_t>(generated.decoded_bytes * state.iterations()));
    state.counters["stored_bytes"] = double(generated.table.streams.size());
    state.counters["decoded_bytes"] = double(generated.decoded_bytes);
}
BENCHMARK(decode_every_asset)->Unit(benchmark::kMillisecond);

void decode_start_page(benchmark::State& state)
{
    InterfaceAssetTable const& table = embedded_interface_assets();
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto page = table.read("/index.html");
        bytes += page->size();
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(decode_start_page);

}
