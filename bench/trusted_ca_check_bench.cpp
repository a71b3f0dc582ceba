// The check a first start makes of the system trust bundle (is every certificate
// readable, and their PEM text for the clients), against the full decoding it replaced,
// which built each certificate's public key as well. Both walk the same bundle:
// /etc/ssl/certs/ca-certificates.crt, or the file ZEPHRIN_BENCH_BUNDLE names.
// Interleave the two and pin them, e.g. `taskset -c 5 build/bench/trusted_ca_check_bench
// --benchmark_repetitions=20 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true`.

#include "core/network/trusted_ca_bundle.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace zephrin;

namespace {

std::string const& bundle_bytes()
{
    static std::string const s_bytes = [] {
        char const* named = std::getenv("ZEPHRIN_BENCH_BUNDLE");
        std::ifstream file(named && *named ? named : "/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }();
    return s_bytes;
}

// What a first start did before: every certificate decoded, its key built, and the
// clients' text written from the decoded certificates.
void full_decoding(benchmark::State& state)
{
    auto const& bytes = bundle_bytes();
    size_t certificates = 0;
    for (auto _ : state) {
        auto decoded = network::parse_pem_certificates(bytes);
        if (!decoded) {
            state.SkipWithError(decoded.error().message.c_str());
            return;
        }
        std::string pem;
        for (auto const& certificate : *decoded)
            pem += certificate.pem();
        certificates = decoded->size();
        benchmark::DoNotOptimize(pem);
    }
    state.counters["certificates"] = static_cast<double>(certificates);
}

void check_without_keys(benchmark::State& state)
{
    auto const& bytes = bundle_bytes();
    size_t certificates = 0;
    for (auto _ : state) {
        auto checked = network::check_pem_certificates(bytes);
        if (!checked) {
            state.SkipWithError(checked.error().message.c_str());
            return;
        }
        certificates = checked->count;
        benchmark::DoNotOptimize(checked->pem);
    }
    state.counters["certificates"] = static_cast<double>(certificates);
}

} // namespace

BENCHMARK(full_decoding)->Unit(benchmark::kMillisecond);
BENCHMARK(check_without_keys)->Unit(benchmark::kMillisecond);
