// Streams a reply of N one-token chunks from the fake model server through the agent's
// client, the reply accumulator and the text filters. The time per chunk and the peak
// memory should stay flat as N grows: nothing re-scans the text received so far.
#include "agent/provider/chat_stream.h"
#include "support/fake_model_server.h"
#include "support/turned_runtime.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

void StreamReply(benchmark::State& state)
{
    static auto server = test_support::FakeModelServer::start();
    if (!server) {
        state.SkipWithError("the fake model server did not start");
        return;
    }
    ProviderSettings settings;
    settings.base_url = server->base_url();
    settings.model = "bench";
    records::ChatMessage prompt;
    prompt.content = "go";
    auto const chunks = state.range(0);
    size_t text_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server->script({ { "generate", { { "count", chunks } } } });
        state.ResumeTiming();
        StreamCallbacks callbacks;
        size_t shown = 0;
        callbacks.on_text_delta = [&](std::string_view piece) { shown += piece.size(); };
        test_support::TurnedRuntime turned;
        std::vector<records::ChatMessage> const messages { prompt };
        std::vector<ToolDefinition> const no_tools;
        auto outcome
            = turned.run(provider_stream_chat(turned.runtime, settings, messages, no_tools, std::move(callbacks), {}));
        if (outcome.kind != StreamOutcome::Kind::Completed) {
            state.SkipWithError(outcome.error.message.c_str());
            return;
        }
        text_bytes = outcome.message->content.size();
        benchmark::DoNotOptimize(shown);
    }
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.SetItemsProcessed(state.iterations() * chunks);
    state.counters["reply_bytes"] = static_cast<double>(text_bytes);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

BENCHMARK(StreamReply)->Arg(16384)->Arg(65536)->Arg(180000)->Unit(benchmark::kMillisecond)->UseRealTime();
