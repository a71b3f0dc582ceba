// Coverage feedback for libFuzzer from g++'s -fsanitize-coverage=trace-pc. libFuzzer
// itself no longer reads that instrumentation, so the link wraps the hook to this
// function, which counts each call site in the extra counters libFuzzer does read.

#include <cstddef>
#include <cstdint>

namespace {

constexpr size_t COUNTERS = size_t(1) << 16;

__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t s_counters[COUNTERS];

} // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc()
{
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    s_counters[(pc ^ (pc >> 16)) & (COUNTERS - 1)]++;
}
