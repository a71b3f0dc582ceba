/*
 * Starts and stops a real child process, a double linked into a temporary resource folder, and
 * compares what it recorded with what the start reported. The fixture's helpers post each
 * asynchronous call to the runtime and block the test's thread until it answers. The registry is
 * the state that starts, stops and status share, and TearDown empties it before the runtime shuts
 * down. Environment variables choose how the double behaves, so a test sets them before the start.
 * The double leaves its files in the records folder, and the tests count runs and find process ids
 * from them.
 */
#include "core/agent_host/local_server.h"
#include "support/file_text.h"

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "core/agent_host/agent_profile.h"
#include "core/agent_serve/sidecar.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace zephrin;
using namespace zephrin::agent_host;
namespace fs = std::filesystem;
using test_support::ScopedEnv;

namespace {

// With the error_code form, a folder that does not exist gives an empty list and no exception,
// which the test of refused starts relies on when nothing has run. The order of the entries is
// unspecified, so callers expect a single file or go through all of them.
std::vector<fs::path> files_ending(fs::path const& folder, std::string_view ending)
{
    std::vector<fs::path> found;
    std::error_code ignored;
    for (auto const& entry : fs::directory_iterator(folder, ignored))
        if (entry.path().string().ends_with(ending))
            found.push_back(entry.path());
    return found;
}

// Signal 0 sends nothing and only asks whether the process exists. An ended child that was not yet
// reaped still exists, so false for one of our servers means ended and reaped.
bool alive(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// A temporary home, a resource folder holding the assistant double, a work folder, a log
// folder and a registry of its own; the double records every run.
class LocalServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(resources());
        fs::create_symlink(fs::path(ZEPHRIN_SOURCE_DIR) / "tests/fixtures/tavo", resources() / "tavo");
        fs::create_directories(work());
        environment.resource_folder = resources();
        environment.log_folder = m_root.path / "logs";
        // The environment keeps a plain pointer to the fixture's registry, so it must not be used
        // beyond the test.
        environment.registry = &registry;
    }
    // Runs also after a failed assertion, so a server that a test left running is killed here
    // before the runtime stops.
    void TearDown() override
    {
        registry.kill_all();
        runtime.shutdown();
    }

    // A start or a stop, run as a task of the runtime and waited for: the tests' own
    // thread may wait.
    template<typename T> T waited(Task<T> task)
    {
        // The posted closures refer to the task and the promise on this stack frame, and the
        // blocking get below keeps the frame alive until the answer is set. Call this from the
        // test's threads only: on a worker it would block the runtime that has to produce the
        // answer.
        std::promise<T> answered;
        runtime.make_sequence().post(
            [&] { std::move(task).start([&](T result) { answered.set_value(std::move(result)); }); });
        return answered.get_future().get();
    }
    ErrorOr<records::AgentServeInfo> agent_serve_spawn(ServeEnvironment const& environment, ServeStartRequest request)
    {
        // The member hides the free function of the same name, so the qualified name is needed to
        // reach it.
        return waited(agent_host::agent_serve_spawn(runtime, runtime.clock(), environment, std::move(request)));
    }
    ErrorOr<bool> agent_serve_stop(ServeEnvironment const& environment, std::optional<std::string> profile_key)
    {
        return waited(agent_host::agent_serve_stop(runtime, environment, std::move(profile_key)));
    }

    fs::path resources() const { return m_root.path / "app"; }
    fs::path work() const { return m_root.path / "work"; }
    fs::path records() const { return m_root.path / "records"; }
    fs::path log() const { return m_root.path / "logs" / agent_serve::LOG_FILE_NAME; }

    ServeStartRequest request(std::string profile = "profile-a") const
    {
        // The address ends in two slashes on purpose: the first test expects them gone from the
        // base URL, and the reuse test gives the address without them.
        return { "http://box.test//", "login-token", std::nullopt, work().string(), std::move(profile) };
    }

    // Declared before the variables because their initialisers use its path. Members are destroyed
    // in reverse order, so the folder outlives them.
    test_support::TempDir m_root { "zephrin-serve" };
    ScopedEnv m_home { "HOME", m_root.path.string() };
    ScopedEnv m_tavo_home { "TAVO_HOME", std::nullopt };
    ScopedEnv m_record { "TAVO_DOUBLE_RECORD", (m_root.path / "records").string() };
    // Set in the test's own environment so that the first test can show it is not inherited by the
    // server.
    ScopedEnv m_api_key { "TAVO_API_KEY", "must-not-pass" };
    agent_serve::SidecarRegistry registry;
    ServeEnvironment environment;
    // The last test fills both blocking threads with its two jobs, so a change of this number must
    // be made there too.
    Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 2 } };
};

} // namespace

TEST_F(LocalServerTest, a_start_hands_the_exact_credentials_on_stdin_and_the_server_answers_on_its_port)
{
    auto info = MUST(agent_serve_spawn(environment, request()));
    EXPECT_EQ(info.cwd, work().string());
    EXPECT_EQ(info.token.size(), 32u);
    EXPECT_TRUE(alive(info.pid));

    auto stdin_files = files_ending(records(), ".stdin");
    ASSERT_EQ(stdin_files.size(), 1u);
    // The whole text is compared, so an added or renamed field fails the test. The last field must
    // hold the very token that the start returned to its caller.
    EXPECT_EQ(test_support::read_file_text(stdin_files[0]),
        R"({"apiKey":"login-token","baseUrl":"http://box.test/api/v1","contextWindow":200000,"headers":{},)"
        R"("maxTokens":32768,"model":"default","serveToken":")"
            + info.token + R"("})");

    auto run = nlohmann::json::parse(test_support::read_file_text(files_ending(records(), ".json").at(0)));
    // Other processes can often read a command line, so the list is compared in full: it names the
    // port and the folder but carries neither token.
    EXPECT_EQ(run["argv"],
        nlohmann::json(
            { "serve", "--port", std::to_string(info.port), "--cwd", work().string(), "--credentials-stdin" }));
    EXPECT_EQ(run["cwd"], work().string());
    auto const& env = run["env"];
    EXPECT_FALSE(env.contains("TAVO_API_KEY"));
    // The home follows the profile, whereas the configuration folder below lies under HOME, which
    // the fixture points at its temporary root.
    EXPECT_EQ(env["TAVO_HOME"], MUST(agent_profile_dir("profile-a")).string());
    EXPECT_EQ(env["TAVO_CONFIG_DIR"], (m_root.path / ".veltrix/agent").string());
    EXPECT_EQ(env["TAVO_SSH_CONFIG"], (m_root.path / ".veltrix/agent/ssh.json").string());
    EXPECT_EQ(env["TAVO_SSH_ASKPASS_EXECUTABLE"], (resources() / "tavo").string());
    EXPECT_EQ(env["TAVO_ASSISTANT_NAME"], "Tavo");
    EXPECT_EQ(env["TAVO_PRODUCT_NAME"], "Veltrix");

    // The server's diagnostics reach the log; the serve token never does.
    auto log_text = test_support::read_file_text(log());
    EXPECT_NE(log_text.find("listening"), std::string::npos);
    EXPECT_EQ(log_text.find(info.token), std::string::npos);

    auto status = agent_serve_status(environment);
    EXPECT_TRUE(status.available);
    // The status holds an optional, so this fails both when no server is known and when a
    // different one is.
    EXPECT_EQ(status.running, info);
}

TEST_F(LocalServerTest, a_second_start_for_the_same_box_organisation_and_profile_reuses_the_running_server)
{
    auto first = MUST(agent_serve_spawn(environment, request()));
    // Taken before the second start, so that the last check can show that nothing more was written
    // to the log.
    auto log_size = fs::file_size(log());
    fs::create_directories(m_root.path / "other");
    // Address, token, organisation value and folder all differ in their text from the first
    // request, yet the result equals the first. The caller thus gets the running server's own
    // token and folder back, not the ones it has just asked for.
    auto again = request();
    again.box_address = "http://box.test";
    again.token = "another-token";
    again.organization_id = "";
    again.cwd = (m_root.path / "other").string();
    auto second = MUST(agent_serve_spawn(environment, again));
    EXPECT_EQ(second, first);
    EXPECT_EQ(files_ending(records(), ".stdin").size(), 1u);
    EXPECT_EQ(fs::file_size(log()), log_size);
}

TEST_F(LocalServerTest, a_start_for_another_profile_ends_the_running_server_and_a_failed_start_leaves_none)
{
    auto first = MUST(agent_serve_spawn(environment, request()));
    // A stop for a profile that owns no running server answers false, which is not an error, and
    // leaves the other profile's server alone.
    EXPECT_FALSE(MUST(agent_serve_stop(environment, std::string("profile-b"))));
    EXPECT_TRUE(alive(first.pid));

    // Without the executable the start for profile-b must fail. The server of profile-a is gone
    // all the same: a failed start does not bring the former one back.
    fs::remove(resources() / "tavo");
    auto failed = agent_serve_spawn(environment, request("profile-b"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("tavo"), std::string::npos);
    EXPECT_FALSE(alive(first.pid));
    auto status = agent_serve_status(environment);
    EXPECT_FALSE(status.available);
    EXPECT_FALSE(status.running);
}

TEST_F(LocalServerTest, a_start_is_refused_before_anything_runs_for_blank_credentials_a_bad_folder_or_profile)
{
    fs::path file = m_root.path / "file";
    std::ofstream(file) << "x";
    // Each row spoils one field and keeps the others usable, so the message can come from one
    // check only. Text made of white space counts as blank, and a path to a plain file is refused
    // with the same words as a missing folder.
    struct Case {
        ServeStartRequest request;
        char const* text;
    } const cases[] = {
        { { " \t", "t", {}, work().string(), "p" }, "Indirizzo del box o token mancanti. Accedi prima all'app." },
        { { "http://b", "\n", {}, work().string(), "p" }, "Indirizzo del box o token mancanti. Accedi prima all'app." },
        { { "http://b", "t", {}, file.string(), "p" }, "La cartella di lavoro selezionata non esiste." },
        { { "http://b", "t", {}, (m_root.path / "missing").string(), "p" },
            "La cartella di lavoro selezionata non esiste." },
        { { "http://b", "t", {}, "  ", "p" }, "La cartella di lavoro selezionata non esiste." },
        { { "http://b", "t", {}, work().string(), std::string(4097, 'k') }, "Profilo locale non valido." },
    };
    for (auto const& c : cases) {
        auto result = agent_serve_spawn(environment, c.request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.text);
    }
    // Neither a recorded run nor a log file may exist, which shows that the refusals come before
    // the process is started and before the log is opened.
    EXPECT_TRUE(files_ending(records(), ".json").empty());
    EXPECT_FALSE(fs::exists(log()));
    EXPECT_FALSE(agent_serve_stop(environment, std::string(4097, 'k')));
    // A stop checks the profile key as a start does, and a key of one space is refused like an
    // overlong one.
    EXPECT_EQ(agent_serve_stop(environment, std::string(" ")).error().message, "Profilo locale non valido.");
}

TEST_F(LocalServerTest, a_server_that_exits_at_once_reports_its_exit_code_and_its_last_six_lines)
{
    ScopedEnv mode("TAVO_DOUBLE_SERVE", "exit3");
    auto result = agent_serve_spawn(environment, request());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
        "L'agente locale è terminato subito (exit code: 3).\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8");
    // A server that ended during its start must not stay in the registry as running.
    EXPECT_FALSE(agent_serve_status(environment).running);
}

TEST_F(LocalServerTest, another_process_listening_on_the_port_does_not_make_the_server_ready)
{
    // An open port alone must not count as success: the start has to notice that its own process
    // ended with code 4.
    ScopedEnv mode("TAVO_DOUBLE_SERVE", "decoy");
    auto result = agent_serve_spawn(environment, request());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("L'agente locale è terminato subito (exit code: 4)."))
        << result.error().message;
}

TEST_F(LocalServerTest, the_shutdown_kill_leaves_no_server_running)
{
    auto info = MUST(agent_serve_spawn(environment, request()));
    registry.kill_all();
    // Asked straight after the kill, with no wait between. As an unreaped process would still
    // answer, kill_all must have reaped it before it returned.
    EXPECT_FALSE(alive(info.pid));
    EXPECT_FALSE(agent_serve_status(environment).running);
}

TEST_F(LocalServerTest, two_overlapping_starts_of_one_key_leave_one_server_and_both_report_it)
{
    ErrorOr<records::AgentServeInfo> results[2];
    {
        // Each thread writes to its own element, so no lock is needed. The jthreads join at the
        // end of this block, before the results are read.
        std::jthread first([&] { results[0] = agent_serve_spawn(environment, request()); });
        std::jthread second([&] { results[1] = agent_serve_spawn(environment, request()); });
    }
    ASSERT_TRUE(results[0]) << results[0].error().message;
    ASSERT_TRUE(results[1]) << results[1].error().message;
    EXPECT_EQ(*results[0], *results[1]);
    EXPECT_TRUE(alive(results[0]->pid));
    // Whichever spawned a second process has ended it again.
    for (auto const& run : files_ending(records(), ".stdin")) {
        auto name = run.filename().string();
        // The name has six characters before the process id and the six of ".stdin" after it,
        // hence the size less 12. A name of 17 characters gives the 5 digits that start at index
        // 6.
        auto pid = static_cast<uint32_t>(std::stoul(name.substr(6, name.size() - 12)));
        // Holds whether one process was started or two: the reported one must live and any other
        // must be gone.
        EXPECT_EQ(alive(pid), pid == results[0]->pid) << name;
    }
}

// The stop answers once the server's process is reaped, and that end is awaited on the
// runtime: with every blocking thread busy until the stop has answered, it still does.
TEST_F(LocalServerTest, a_stop_answers_once_its_server_is_reaped_while_every_blocking_thread_is_busy)
{
    auto info = MUST(agent_serve_spawn(environment, request()));
    std::promise<bool> answered;
    // Shared, because both jobs and the test itself wait for the same answer, and each job takes
    // its own copy.
    auto stopped = answered.get_future().share();
    std::atomic<int> busy { 0 };
    std::vector<std::future<bool>> jobs;
    // Two jobs take the fixture's two blocking threads. Each gives up after 5 seconds, so a stop
    // that needed such a thread would make them return false and not hang the test for good.
    for (int i = 0; i < 2; ++i) {
        jobs.push_back(runtime.spawn_blocking([&busy, stopped] {
            ++busy;
            return stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        }));
    }
    // The stop may begin only when both jobs are running, as it could otherwise find a free
    // blocking thread and prove nothing.
    while (busy < 2)
        std::this_thread::yield();
    std::atomic<bool> gone_at_answer { false };
    // Started by hand and not through the waiting helper, because the callback must look at the
    // process at the very moment of the answer.
    runtime.make_sequence().post([&] {
        agent_host::agent_serve_stop(runtime, environment, std::string("profile-a")).start([&](ErrorOr<bool> result) {
            // Stored before the promise is set, so the test sees the value once its own get has
            // returned.
            gone_at_answer = !alive(info.pid);
            answered.set_value(MUST(result));
        });
    });
    for (auto& job : jobs)
        EXPECT_TRUE(job.get()) << "the stop waited for a blocking thread";
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(gone_at_answer);
    EXPECT_FALSE(agent_serve_status(environment).running);
}
