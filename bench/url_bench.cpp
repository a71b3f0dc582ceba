#include "base/text/url.h"

#include <benchmark/benchmark.h>

using namespace zephrin;

namespace {

// The addresses the proxy code parses most: a proxy with credentials and a port, an
// address to resolve with a path and a query, and the slower forms (IDNA, IPv6).
void parse(benchmark::State& state, char const* input)
{
    for (auto _ : state) {
        auto url = Url::parse(input);
        benchmark::DoNotOptimize(url);
    }
}

} // namespace

BENCHMARK_CAPTURE(parse, proxy_with_credentials, "http://user:secret@proxy.example.com:3128");
BENCHMARK_CAPTURE(
    parse, address_with_path_and_query, "https://app.example.com/api/upload/batch?session=4f2a&x=%20y#top");
BENCHMARK_CAPTURE(parse, international_domain, "https://münchen.example/straße");
BENCHMARK_CAPTURE(parse, ipv6_host, "http://[2001:db8::1:0:0:1]:8080/");
BENCHMARK_CAPTURE(parse, invalid_port, "http://proxy:99999");
