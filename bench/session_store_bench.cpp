// Listing the saved sessions of a working folder and resuming (loading) a long session,
// each beside `cat` of the same files: the store's cost above reading the bytes is the
// strict reader's, and it should stay a small multiple of the raw read. Then the text of
// the save that follows one more message, for conversations of 1,000 to 10,000 messages,
// with the session's text cache and without: with it the time per save should grow
// only by the bytes copied, not by serialising every message again.
#include "agent/sessions/session_files.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace zephrin;
using namespace zephrin::agent;
namespace fs = std::filesystem;

namespace {

constexpr char const* WORKSPACE = "/home/user/projects/bench app";
constexpr char const* LONG_SESSION = "long-session";

records::ChatMessage message(records::MessageRole role, std::string content)
{
    records::ChatMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// A conversation of `count` messages shaped like a coding session: prompts, replies
// with reasoning and tool calls, and tool results holding file contents.
records::PersistedSession conversation(std::string id, size_t count)
{
    records::PersistedSession session;
    session.meta = { std::move(id), WORKSPACE, "default", "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z",
        "Refactor the parser" };
    std::string file_text;
    for (int line = 1; line <= 20; ++line)
        file_text += std::to_string(line) + "\tlet value = parse(input, \"field\", options);\n";
    for (size_t i = 0; i < count; ++i) {
        switch (i % 3) {
        case 0:
            session.messages.push_back(message(records::MessageRole::User, "Please look at src/parser.rs and fix it."));
            break;
        case 1: {
            auto reply = message(records::MessageRole::Assistant, "I will read the file first.");
            reply.reasoning = "The user wants the parser fixed; read it before editing.";
            reply.tool_calls = std::vector<records::ToolCall> { { "call_" + std::to_string(i), "read_file",
                R"({"path":"src/parser.rs"})" } };
            session.messages.push_back(std::move(reply));
            break;
        }
        default: {
            auto result = message(records::MessageRole::Tool, file_text);
            result.tool_call_id = "call_" + std::to_string(i - 1);
            result.tool_name = "read_file";
            session.messages.push_back(std::move(result));
        }
        }
    }
    return session;
}

struct Fixture {
    fs::path store;
    std::vector<std::string> listing_files;
    std::string long_file;

    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "session-bench-XXXXXX").string();
        store = ::mkdtemp(pattern.data());
        for (int i = 0; i < 1000; ++i) {
            auto session = conversation("session-" + std::to_string(i), 6);
            listing_files.push_back(MUST(save_session(session, store, Prune::No)).string());
        }
        auto session = conversation(LONG_SESSION, 1000);
        // Its own folder, so the listing above measures the 1,000 short sessions alone.
        session.meta.cwd = "/home/user/projects/long";
        long_file = MUST(save_session(session, store, Prune::No)).string();
    }
    ~Fixture() { fs::remove_all(store); }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// `cat` of the files into /dev/null, one process for all of them.
bool cat_files(std::vector<std::string> const& files)
{
    std::vector<char*> argv { const_cast<char*>("cat") };
    for (auto const& file : files)
        argv.push_back(const_cast<char*>(file.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ListSessions(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto metas = list_sessions(WORKSPACE, f.store);
        if (metas.size() != 1000) {
            state.SkipWithError("the listing lost sessions");
            return;
        }
        benchmark::DoNotOptimize(metas);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void CatListedSessions(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        if (!cat_files(f.listing_files)) {
            state.SkipWithError("cat failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void ResumeLongSession(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto session = load_session(LONG_SESSION, f.store);
        if (!session || session->messages.size() != 1000) {
            state.SkipWithError("the session did not load");
            return;
        }
        benchmark::DoNotOptimize(session);
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(f.long_file));
}

void CatLongSession(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        if (!cat_files({ f.long_file })) {
            state.SkipWithError("cat failed");
            return;
        }
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(f.long_file));
}

// The save after each tool call: one message more, then the session file's text.
void TextAfterOneMoreMessage(benchmark::State& state, bool cached)
{
    auto record = conversation("growing", static_cast<size_t>(state.range(0)));
    SessionToSave session { record.meta, {}, std::nullopt, nullptr };
    for (auto& message : record.messages)
        session.messages.append(std::move(message));
    if (cached) {
        session.texts = std::make_shared<SessionTextCache>();
        benchmark::DoNotOptimize(session_file_text(session));
    }
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        session.messages.append(message(records::MessageRole::Tool, "one more result"));
        state.ResumeTiming();
        auto text = session_file_text(session);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

} // namespace

BENCHMARK_CAPTURE(TextAfterOneMoreMessage, cached, true)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(TextAfterOneMoreMessage, uncached, false)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(ListSessions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CatListedSessions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ResumeLongSession)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CatLongSession)->Unit(benchmark::kMillisecond)->UseRealTime();
