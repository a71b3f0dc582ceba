// The cipher's own cost per byte, the floor under the tunnel's user time: one thread
// sealing full datagrams in place with the tunnel's own Aead, as its sending direction
// does. "warm" seals one datagram over and over (it stays in the core's cache); "ring"
// walks datagrams laid out like the sending direction's batches (4 MiB in all, more
// than a core's own cache), as bytes that a read left for the sealer find them. Pin it
// to one core: taskset -c N build/bench/tunnel_seal_bench. The bench's figure in
// bytes per second gives CPU-s per GB as 1e9 / rate.

#include "core/tunnel/tunnel_crypto.h"
#include "core/tunnel/tunnel_wire.h"

#include <benchmark/benchmark.h>
#include <vector>

using namespace zephrin;
using namespace zephrin::tunnel;

namespace {

SecretKey bench_key()
{
    std::array<uint8_t, KEY_SIZE> bytes {};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return SecretKey(bytes);
}

void seal_datagrams(benchmark::State& state, size_t datagrams)
{
    Aead aead(bench_key());
    std::vector<uint8_t> bytes(datagrams * MAX_UDP_PAYLOAD, 0x5a);
    uint64_t counter = 0;
    for (auto _ : state) {
        uint8_t* datagram = bytes.data() + (counter % datagrams) * MAX_UDP_PAYLOAD;
        auto sealed
            = aead.seal(nonce_for(counter), std::span(datagram + HEADER_SIZE, MAX_PLAINTEXT), datagram + HEADER_SIZE);
        benchmark::DoNotOptimize(sealed);
        ++counter;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MAX_PLAINTEXT));
}

void BM_SealWarm(benchmark::State& state) { seal_datagrams(state, 1); }
// Four batches of sixteen datagrams, the sending direction's ring.
void BM_SealRing(benchmark::State& state) { seal_datagrams(state, 64); }

} // namespace

BENCHMARK(BM_SealWarm)->MinTime(2.0);
BENCHMARK(BM_SealRing)->MinTime(2.0);
