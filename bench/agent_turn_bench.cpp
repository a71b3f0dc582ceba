// A turn's cost per event: the fake model server streams a reply of N one-token chunks,
// or a chain of tool calls, and the whole turn runs on a runtime this thread turns, from
// the prompt to its end, with every event it sends. The time per event should stay flat
// as N grows, and the turn's waits (the model call, the tool run, the context's count)
// should cost nothing next to the stream they wait for.
#include "agent/tools/agent_tool.h"
#include "agent/turn/turn_loop.h"
#include "support/fake_model_server.h"
#include "support/turned_runtime.h"

#include <benchmark/benchmark.h>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

// A read-only tool that answers at once from the blocking pool.
class NoteTool final : public FileTool {
public:
    std::string name() const override { return "note"; }
    std::string description() const override { return "Notes a text."; }
    Json parameters() const override
    {
        return Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
    }
    bool is_read_only() const override { return true; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override
    {
        return arguments.value("text", std::string());
    }
    ToolOutput execute(Json const& arguments, ToolContext&) const override
    {
        return ToolOutput::success("noted: " + arguments.value("text", std::string()));
    }
};

test_support::FakeModelServer* model_server()
{
    static auto server = test_support::FakeModelServer::start();
    return server ? &*server : nullptr;
}

Task<TurnOutcome> turn_on(test_support::TurnedRuntime& turned, TurnAgent& agent, EventSender send)
{
    auto sequence = co_await this_sequence();
    TurnWaits waits(turned.runtime, turned.clock, *sequence);
    co_return co_await agent_turn(agent, "go", {}, std::move(send), waits);
}

TurnAgent fresh_agent(test_support::FakeModelServer const& server)
{
    TurnAgent agent;
    agent.settings.base_url = server.base_url();
    agent.settings.model = "bench";
    agent.root = "/tmp";
    agent.cwd = "/tmp";
    agent.tools = { std::make_shared<NoteTool>() };
    agent.system_prompt = [](TurnAgent const&) { return std::string("system text"); };
    return agent;
}

// Times one turn after each untimed `script` of a fresh server's replies, counting the
// turn's events.
template<typename Script> void time_turns(benchmark::State& state, Script const& script)
{
    auto* server = model_server();
    if (!server) {
        state.SkipWithError("the fake model server did not start");
        return;
    }
    size_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server->reset();
        script(*server);
        auto agent = fresh_agent(*server);
        state.ResumeTiming();
        events = 0;
        test_support::TurnedRuntime turned;
        auto outcome = turned.run(turn_on(turned, agent, [&](records::AgentEvent) { ++events; }));
        if (!std::holds_alternative<turn_outcome::Completed>(outcome)) {
            state.SkipWithError("the turn did not complete");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events));
    state.counters["events"] = static_cast<double>(events);
}

// One turn whose single reply is N text chunks.
void TurnOfStreamedChunks(benchmark::State& state)
{
    auto const chunks = state.range(0);
    time_turns(state, [chunks](test_support::FakeModelServer& server) {
        server.script({ { "generate", { { "count", chunks } } } });
    });
}

// One turn of N model calls, each but the last asking for one tool call: every round
// waits for the model, the tool and the context's fitting once.
void TurnOfToolRounds(benchmark::State& state)
{
    auto const rounds = state.range(0);
    time_turns(state, [rounds](test_support::FakeModelServer& server) {
        for (int64_t round = 0; round + 1 < rounds; ++round) {
            Json calls = Json::array({ { { "index", 0 }, { "id", "c" + std::to_string(round) },
                { "function", { { "name", "note" }, { "arguments", R"({"text":"x"})" } } } } });
            server.stream({ test_support::FakeModelServer::event({ { "choices",
                                Json::array({ { { "index", 0 }, { "delta", { { "tool_calls", calls } } } } }) } }),
                test_support::FakeModelServer::finish("tool_calls") });
        }
        server.stream(
            { test_support::FakeModelServer::content("done"), test_support::FakeModelServer::finish("stop") });
    });
}

} // namespace

BENCHMARK(TurnOfStreamedChunks)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TurnOfToolRounds)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
