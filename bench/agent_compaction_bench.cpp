// A scripted 100-turn session through the turn loop against the fake model server,
// once with compaction and once without: the tokens the model is sent (estimated from
// the request bodies, three characters to a token) and the final answer of each.
#include "agent/turn/turn_loop.h"
#include "support/fake_model_server.h"
#include "support/turned_runtime.h"

#include <benchmark/benchmark.h>

using namespace zephrin;
using namespace zephrin::agent;

namespace {

// Runs one turn as a coroutine on the caller's runtime and discards its events. The waits need the
// sequence the coroutine runs on, so they are made in here, and awaiting agent_turn instead of
// handing back its task keeps them alive until the turn ends.
Task<TurnOutcome> turn_on(test_support::TurnedRuntime& turned, TurnAgent& agent, std::string prompt)
{
    auto sequence = co_await this_sequence();
    TurnWaits waits(turned.runtime, turned.clock, *sequence);
    co_return co_await agent_turn(
        agent, std::move(prompt), {}, [](records::AgentEvent) {}, waits);
}

double run_session(test_support::FakeModelServer const& server, bool compaction, std::string& last_answer)
{
    // Both sessions share one server, and the sum below must cover this session's requests only.
    server.reset();
    // A prompt and its reply come to about 3,000 characters, or 1,000 estimated tokens, so
    // uncompacted history would pass the 32,768-token window after some 33 of the 100 turns.
    server.default_reply(std::string(1500, 'r'));
    TurnAgent agent;
    agent.settings.base_url = server.base_url();
    agent.settings.model = "bench";
    agent.settings.context_window = 32768;
    agent.settings.max_output_tokens = 4096;
    agent.root = agent.cwd = "/work";
    agent.compaction_enabled = compaction;
    agent.system_prompt = [](TurnAgent const&) { return std::string("You are a test agent."); };
    test_support::TurnedRuntime turned;
    // The same agent serves each turn, so its history carries over from one to the next.
    for (int turn = 0; turn < 100; ++turn)
        turned.run(turn_on(turned, agent, "Step " + std::to_string(turn) + ": " + std::string(1500, 'p')));
    last_answer = agent.history.back().content;
    double sent = 0;
    for (auto const& request : server.requests()) {
        // Whole bodies are counted, JSON framing included, so history sent again counts again;
        // requests to other paths are left out.
        if (request["path"].get<std::string>().ends_with("/chat/completions"))
            sent += static_cast<double>(request["body"].get<std::string>().size()) / 3;
    }
    return sent;
}

void HundredTurns(benchmark::State& state)
{
    static auto server = test_support::FakeModelServer::start();
    if (!server) {
        state.SkipWithError("the fake model server did not start");
        return;
    }
    double with = 0;
    double without = 0;
    std::string answer_with;
    std::string answer_without;
    for (auto _ : state) {
        with = run_session(*server, true, answer_with);
        without = run_session(*server, false, answer_without);
    }
    state.counters["tokens_with_compaction"] = with;
    state.counters["tokens_without"] = without;
    // Below 1 means compaction sent fewer tokens; 0 stands in when the uncompacted session sent
    // none.
    state.counters["ratio"] = without > 0 ? with / without : 0;
    state.counters["same_answer"] = answer_with == answer_without ? 1 : 0;
}

} // namespace

BENCHMARK(HundredTurns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
