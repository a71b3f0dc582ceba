// Redaction throughput on a 10 MB tool output. A tool result is redacted before the
// model reads it, so redaction should cost far less than the model's time to read the
// same text; the "bytes_per_second" column is the figure to compare.
//
// Ordinary: build and listing output with a credential every few hundred lines.
// NearMisses: text made of the prefixes every rule looks for, none completing a secret,
// and one private-key BEGIN line with no END line: the shape that would make a
// backtracking engine re-read the text; it must stay linear.
#include "agent/safety/secret_redaction.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace zephrin::agent;

namespace {

constexpr size_t OUTPUT_BYTES = 10 * 1000 * 1000;

std::string ordinary_output()
{
    static constexpr std::string_view LINES[] = {
        "   Compiling zephrin-agent v0.4.1 (/work/proj/crates/agent)\n",
        "src/agent/safety/permission_impact.cpp:42:17: note: in expansion of macro 'VERIFY'\n",
        "-rw-r--r-- 1 user user   18234 Mar  3 10:12 secret_redaction_test.cpp\n",
        "{\"level\":\"info\",\"msg\":\"request done\",\"status\":200,\"elapsed_ms\":12}\n",
        "    at Object.<anonymous> (/work/proj/node_modules/pkg/index.js:10:15)\n",
        "PASS tests/agent/safety/hard_blocks_test.cpp (3 tests, 0.02 s)\n",
    };
    static constexpr std::string_view SECRETS[] = {
        "export API_KEY=0123456789abcdef\n",
        "Authorization: Bearer "
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U\n",
        "aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n",
        "password: \"hunter2hunter2\"\n",
    };
    std::string text;
    text.reserve(OUTPUT_BYTES + 256);
    for (size_t line = 0; text.size() < OUTPUT_BYTES; ++line) {
        if (line % 300 == 299)
            text += SECRETS[(line / 300) % std::size(SECRETS)];
        else
            text += LINES[line % std::size(LINES)];
    }
    return text;
}

std::string near_misses()
{
    std::string text = "-----BEGIN RSA PRIVATE KEY-----\n";
    static constexpr std::string_view PIECES[] = { "eyJabcdefghijk.abc ", "sk-short ", "AKIAIOSFODNN7EXAMPLEX ",
        "password=1234567 ", "ghp_abc ", "secret: \"with blank\" ", "xoxb-123 ", "-----END CERTIFICATE----- " };
    text.reserve(OUTPUT_BYTES + 64);
    for (size_t i = 0; text.size() < OUTPUT_BYTES; ++i)
        text += PIECES[i % std::size(PIECES)];
    return text;
}

void run(benchmark::State& state, std::string const& text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(redact_secrets(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void RedactOrdinaryOutput(benchmark::State& state)
{
    static std::string const text = ordinary_output();
    run(state, text);
}

void RedactNearMisses(benchmark::State& state)
{
    static std::string const text = near_misses();
    run(state, text);
}

} // namespace

BENCHMARK(RedactOrdinaryOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(RedactNearMisses)->Unit(benchmark::kMillisecond);
