// The strict reader against nlohmann's plain parser on a session file of about 5 MB.
// The strict reader builds the session records straight from the text (checking
// duplicate keys, types and widths on the way); nlohmann only builds its generic tree.
// Goal: the strict reader takes at most twice nlohmann's time.

#include "base/json/strict_json.h"
#include "records/session.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

using namespace zephrin;
using namespace zephrin::records;

namespace {

// Builds one large session text and times three ways of parsing it: into session records, into the
// strict reader's generic value, and into nlohmann's tree. All three benchmarks share this text,
// made on the first call and kept for the process. Each fetches it before its timing loop, so the
// cost of building it stays out of the figures.
std::string const& session_text()
{
    static std::string const text = [] {
        PersistedSession session;
        session.meta = { "2026-02-01T09-05-03-abc123", "/home/user/projects/zephrin", "model-large",
            "2026-02-01T09:05:03.070Z", "2026-02-01T11:40:00.000Z", "Refactor the upload queue" };
        // Quotes, tabs and newlines make the JSON text carry escapes, and the other characters
        // take two, three and four bytes in UTF-8, so string decoding has more than plain ASCII to
        // handle.
        std::string paragraph = "The upload queue keeps \"batches\" in order; each batch holds up to fifty files.\n"
                                "Caf\xC3\xA9 \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x9A\x80 and a tab\there.\n";
        std::string text;
        // The whole session is written out again before each turn to measure it, so the loop stops
        // at the first size of 5,242,880 bytes or more, overshooting by less than one turn.
        for (int turn = 0; session_file_text(session).size() < 5 * 1024 * 1024; ++turn) {
            ChatMessage user;
            user.content = "Please look at step " + std::to_string(turn) + " of the plan. " + paragraph;
            ChatMessage assistant;
            assistant.role = MessageRole::Assistant;
            assistant.reasoning = paragraph + paragraph;
            assistant.content = paragraph;
            assistant.finish_reason = "tool_calls";
            // Turn 3 gives the id call_3 and offset 120; the tool message below must use the same
            // id to answer this call.
            assistant.tool_calls = std::vector<ToolCall> {
                { "call_" + std::to_string(turn), "read_file",
                    R"({"path":"src/upload/queue.cpp","offset":)" + std::to_string(turn * 40) + R"(,"limit":200})" },
            };
            assistant.usage = Usage { static_cast<uint64_t>(12000 + turn) };
            ChatMessage tool;
            tool.role = MessageRole::Tool;
            tool.tool_call_id = "call_" + std::to_string(turn);
            tool.tool_name = "read_file";
            for (int line = 0; line < 12; ++line)
                tool.content
                    += std::to_string(line + 1) + "\t    auto batch = queue.take(" + std::to_string(line) + ");\n";
            // Twenty copies of the three messages add 60 per turn, which keeps the number of
            // costly size checks down.
            for (int i = 0; i < 20; ++i) {
                session.messages.push_back(user);
                session.messages.push_back(assistant);
                session.messages.push_back(tool);
            }
        }
        session.compaction = CompactionState { paragraph, 40 };
        return session_file_text(session);
    }();
    return text;
}

void strict_reader_session_records(benchmark::State& state)
{
    auto const& text = session_text();
    for (auto _ : state) {
        // The records are destroyed at the end of each iteration, so freeing them is timed too, as
        // it is for the values in the other two loops.
        auto session = read_session_file(text);
        if (!session)
            state.SkipWithError(session.error().message.c_str());
        benchmark::DoNotOptimize(session);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}

// Uses the same strict parser without building records, so the gap to the benchmark above shows
// what the records cost.
void strict_reader_generic_value(benchmark::State& state)
{
    auto const& text = session_text();
    for (auto _ : state) {
        auto value = json::parse_text(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}

void nlohmann_plain_parser(benchmark::State& state)
{
    auto const& text = session_text();
    for (auto _ : state) {
        // Malformed text would throw here, so there is no result to check.
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}

} // namespace

BENCHMARK(strict_reader_session_records)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_reader_generic_value)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_plain_parser)->Unit(benchmark::kMillisecond);
