// The access check of one plug-in call, over the built-in tables: one look-up of the
// key, a scan of its grants against compiled patterns, and a shared scope object.
// "allocs/check" counts heap allocations per check. The check itself (Acl::decide)
// makes none, granting or refusing; check_plugin_call adds the refusal text, one
// allocation per refused call.

#include "app/capabilities.h"
#include "shell/acl.h"
#include "shell/invoke.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> s_allocations { 0 };

} // namespace

// The counting operators below pair malloc with free; g++ cannot see that they replace
// the global ones and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size)
{
    s_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

using namespace zephrin;

shell::AccessControl const& access()
{
    static auto const made = MUST(app::build_access_control());
    return *made;
}

enum class Entry {
    // What the dispatcher calls: the refusal comes with its text.
    CheckPluginCall,
    // The check itself: a refusal is a code.
    Decide,
};

template<Entry entry> auto run_check(shell::Acl const& acl, std::string_view key, shell::Caller const& caller)
{
    if constexpr (entry == Entry::CheckPluginCall)
        return acl.check_plugin_call(key, caller);
    else
        return acl.decide(key, caller);
}

template<Entry entry = Entry::CheckPluginCall>
void check(benchmark::State& state, char const* key, char const* label, bool local, bool granted)
{
    shell::Caller caller { label, local ? "zephrin://localhost/index.html" : "https://example.com/", local };
    auto const* acl = dynamic_cast<shell::Acl const*>(&access());
    if (!acl) {
        state.SkipWithError("the built-in access control is not an Acl");
        return;
    }
    if (run_check<entry>(*acl, key, caller).has_value() != granted) {
        state.SkipWithError("the table does not decide this call as expected");
        return;
    }
    uint64_t before = s_allocations.load();
    for (auto _ : state) {
        auto result = run_check<entry>(*acl, key, caller);
        benchmark::DoNotOptimize(result);
    }
    state.counters["allocs/check"] = benchmark::Counter(
        static_cast<double>(s_allocations.load() - before) / static_cast<double>(state.iterations()));
}

// A key with one grant.
void granted_first_grant(benchmark::State& state) { check(state, "plugin:app|version", "main", true, true); }
// The last of four grants, after three sets that do not name the window.
void granted_last_grant(benchmark::State& state)
{
    check(state, "plugin:window|is_visible", "notetaker-panel", true, true);
}
// A label matched by the wildcard, with a command scope and the plug-in's global scope.
void granted_with_scopes(benchmark::State& state) { check(state, "plugin:fs|read_text_file", "tab-7", true, true); }
void granted_http_fetch(benchmark::State& state) { check(state, "plugin:http|fetch", "main", true, true); }
// Refusals through check_plugin_call build their text.
void refused_window(benchmark::State& state) { check(state, "plugin:window|set_min_size", "main", true, false); }
void refused_remote_page(benchmark::State& state) { check(state, "plugin:app|version", "main", false, false); }
void refused_unknown_key(benchmark::State& state) { check(state, "plugin:fs|remove", "main", true, false); }
// The same refusals as codes, and a granted call, through decide().
void decide_granted_with_scopes(benchmark::State& state)
{
    check<Entry::Decide>(state, "plugin:fs|read_text_file", "tab-7", true, true);
}
void decide_refused_window(benchmark::State& state)
{
    check<Entry::Decide>(state, "plugin:window|set_min_size", "main", true, false);
}
void decide_refused_remote_page(benchmark::State& state)
{
    check<Entry::Decide>(state, "plugin:app|version", "main", false, false);
}
void decide_refused_unknown_key(benchmark::State& state)
{
    check<Entry::Decide>(state, "plugin:fs|remove", "main", true, false);
}

} // namespace

BENCHMARK(granted_first_grant);
BENCHMARK(granted_last_grant);
BENCHMARK(granted_with_scopes);
BENCHMARK(granted_http_fetch);
BENCHMARK(refused_window);
BENCHMARK(refused_remote_page);
BENCHMARK(refused_unknown_key);
BENCHMARK(decide_granted_with_scopes);
BENCHMARK(decide_refused_window);
BENCHMARK(decide_refused_remote_page);
BENCHMARK(decide_refused_unknown_key);
