// Name matching and argument decoding over the whole command table. Matching must not
// allocate: every benchmark reports the allocations per iteration, counted by the
// replaced global operator new below.

// The replaced operator delete frees with free(); g++ 12 then flags every inlined
// new/delete pair of this file as mismatched although both sides are ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/command_table.h"
#include "bridge/managed_state.h"
#include "core/tunnel/tunnel_manager.h"
#include "records/record_kinds.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/headless/headless_backend.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>

namespace {
// Only grows and is not reset between benchmarks, so a reader must take the difference of two
// loads. It counts calls from any thread of the process, not just the one running the timed loop.
std::atomic<uint64_t> g_allocations { 0 };
}

// Memory comes from malloc, so each delete form below has to free with free(); change one side and
// the other must follow.
void* operator new(std::size_t size)
{
    // Relaxed order is enough, as the counter guards no other data. A request is counted before
    // malloc runs, so a failed one counts too.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for a failure here; asking for one byte
    // gives a zero-sized new a pointer of its own.
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
// Goes through the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
// The compiler may pick the sized forms where it knows the size; free() has no use for it.
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

using namespace zephrin;
using namespace zephrin::bridge;
using namespace zephrin::shell;

namespace {

// Counts the allocations of the timed loop and reports them per iteration.
class AllocationCounter {
public:
    // The start count is read here, so build a benchmark's names or payloads before this object,
    // or their allocations are charged to the loop.
    explicit AllocationCounter(benchmark::State& state)
        : m_state(state)
        , m_start(g_allocations.load())
    {
    }
    ~AllocationCounter()
    {
        // Worked out before the counter entry is added below, since that insertion may itself
        // allocate. 5000 allocations over 1000 iterations give 5; a loop that ran no iteration
        // gives 0 instead of a division by zero.
        double per_iteration = m_state.iterations()
            ? static_cast<double>(g_allocations.load() - m_start) / static_cast<double>(m_state.iterations())
            : 0;
        m_state.counters["allocs_per_iter"] = per_iteration;
    }

private:
    benchmark::State& m_state;
    uint64_t m_start;
};

CommandSet& table_dispatcher()
{
    // Built on the first call and shared by the benchmarks after it. Callers fetch it before they
    // start counting, which keeps its construction out of their figures.
    static CommandSet dispatcher(command_table());
    return dispatcher;
}

void find_every_name(benchmark::State& state)
{
    auto& dispatcher = table_dispatcher();
    std::vector<std::string> names;
    for (auto const& definition : command_table())
        names.emplace_back(definition.name);
    {
        // The inner scope ends the count right after the loop, before the items are set.
        AllocationCounter counter(state);
        for (auto _ : state) {
            for (auto const& name : names)
                benchmark::DoNotOptimize(dispatcher.find(name));
        }
    }
    // One iteration looks up the whole list, so the item rate is per name while allocs_per_iter is
    // per pass over the list.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(find_every_name);

void find_unknown_names(benchmark::State& state)
{
    auto& dispatcher = table_dispatcher();
    std::vector<std::string> names;
    for (auto const& definition : command_table()) {
        // Two near misses per command: the name in capitals, which keeps its length so that length
        // alone cannot rule it out, and the name with a space after it, one byte longer.
        std::string upper(definition.name);
        // toupper is undefined for a negative char, hence the cast to unsigned char first.
        for (auto& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        names.push_back(upper);
        names.push_back(std::string(definition.name) + " ");
    }
    // Runs of one letter, from the empty string up to 200 bytes, add misses that depend on length.
    for (size_t length : { 0, 4, 6, 7, 9, 33, 35, 200 })
        names.push_back(std::string(length, 'a'));
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            for (auto const& name : names)
                benchmark::DoNotOptimize(dispatcher.find(name));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(find_unknown_names);

// The longest group: 18 names of 16 bytes; the last one compared against all of them.
void find_in_the_largest_group(benchmark::State& state)
{
    auto& dispatcher = table_dispatcher();
    // Made before the counter, so a heap buffer for its 16 bytes is not counted.
    std::string miss = "zzzzzzzzzzzzzzzz";
    AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatcher.find(miss));
}
BENCHMARK(find_in_the_largest_group);

// Gives a JSON value meant to decode for the parameter. The kind decides where it can; the
// remaining kinds leave the switch and are told apart by the name of their type.
Json sample(Param const& param)
{
    switch (param.kind) {
    case Kind::Text:
    case Kind::OptionalText:
        return "/home/user/projects/zephrin";
    case Kind::Boolean:
    case Kind::OptionalBoolean:
        return true;
    case Kind::Number:
        return 640.5;
    case Kind::Byte:
        return 200;
    case Kind::U32:
    case Kind::U64:
    case Kind::OptionalU16:
    case Kind::OptionalU64:
        // One value serves all four integer kinds, so it has to fit the narrowest: 8080 is below
        // the 65535 of 16 bits.
        return 8080;
    case Kind::Texts:
    case Kind::OptionalTexts:
        return Json { "a.txt", "b.txt", "c.txt" };
    case Kind::Bytes:
        return Json(std::vector<int>(64, 7));
    case Kind::TextMap:
        return Json { { "authorization", "Bearer x" }, { "x-org", "o" } };
    case Kind::AnyJson:
    case Kind::OptionalAnyJson:
        return Json { { "type", "prompt" }, { "text", "hello" } };
    case Kind::Channel:
        return Json { { "__channel", uint64_t(3) } };
    default:
        break;
    }
    // Stays as default-constructed when no type name below matches, so a new record type in the
    // table may need a branch here.
    Json record;
    if (param.type == "Channel")
        record = "nightly";
    else if (param.type == "DotZone")
        record = { { "id", "ask" }, { "x", 10 }, { "y", 4 }, { "w", 40 }, { "h", 30 } };
    else if (param.type == "DotBounds")
        record = { { "x", 114 }, { "y", 30 }, { "w", 52 }, { "h", 8 } };
    else if (param.type == "VaultDelete")
        record = { { "audio_path", "/a.wav" }, { "frame_paths", { "/f1", "/f2" } } };
    else if (param.type == "ShareTarget")
        record = { { "kind", "screen" }, { "id", 1 } };
    else if (param.type == "WifiCredentials")
        record = { { "username", "box" }, { "password", "secret" } };
    else if (param.type == "ChangeWifiRequest")
        record = { { "action", "connect" }, { "ssid", "home" } };
    else if (param.type == "StaticIPConfig")
        record = { { "ip", "10.0.0.2" }, { "subnetMask", "255.255.255.0" }, { "gateway", "10.0.0.1" },
            { "dns", "10.0.0.1" } };
    else if (param.type == "TunnelConfig")
        record = { { "local_proxy_port", 8080 }, { "private_key", "k" }, { "public_key", "p" },
            { "auth_server_url", "https://a" }, { "organization_id", "o" }, { "auth_token", "t" } };
    // A list holds the same record twice: for DotBounds, two equal objects.
    if (param.kind == Kind::RecordList || param.kind == Kind::OptionalRecordList)
        return Json { record, record };
    return record;
}

// Every command of the table with every JSON argument given, decoded as the
// dispatcher decodes it.
void decode_full_table(benchmark::State& state)
{
    // Decoding needs an application only for channels and managed state; the harness
    // backend is never run here.
    auto app = MUST(shell::Builder().build(
        shell::Context {}, std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options {})));
    // State is put in place before the first decode, because decoding is handed
    // managed_state_present to ask about it.
    app->manage(std::make_shared<tunnel::TunnelManager>());
    register_managed_state<tunnel::TunnelManager>(tunnel::TunnelManager::STATE_NAME);

    auto table = command_table();
    // Sized once and not grown afterwards, so the calls keep their addresses for the Arguments
    // built on them.
    std::vector<shell::InvokeCall> calls(table.size());
    for (size_t index = 0; index < table.size(); ++index) {
        Json payload = Json::object();
        for (auto const& param : table[index].params) {
            // Injected parameters do not come from the payload, so they get no sample.
            if (!is_injected(param.kind))
                payload[std::string(param.key)] = sample(param);
        }
        calls[index].command = std::string(table[index].name);
        calls[index].payload = std::move(payload);
        // A plain pointer: app is declared before calls and so outlives them.
        calls[index].app = app.get();
        Arguments arguments(table[index], calls[index]);
        // Each command is decoded once untimed. A sample that does not fit ends the benchmark with
        // the decoder's message, where the loop, which ignores results, would time the error path
        // unnoticed.
        if (auto decoded = arguments.decode(records::record_check, managed_state_present); !decoded) {
            state.SkipWithError(decoded.error().message.c_str());
            return;
        }
    }
    {
        // Starts after the payloads are built. Its figure covers one pass over the whole table,
        // building each Arguments included; divide by the table's size for a mean per command.
        AllocationCounter counter(state);
        for (auto _ : state) {
            for (size_t index = 0; index < table.size(); ++index) {
                // A fresh Arguments each time over the same stored call, so no JSON is built
                // inside the loop.
                Arguments arguments(table[index], calls[index]);
                benchmark::DoNotOptimize(arguments.decode(records::record_check, managed_state_present));
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * table.size()));
}
BENCHMARK(decode_full_table);

} // namespace
