#include "app/shutdown.h"
#include "base/async/clock.h"
#include "base/async/one_shot.h"
#include "core/agent_host/profile_hosts.h"
#include "core/agent_serve/sidecar.h"
#include "core/process_flags/process_flags.h"
#include "core/upload/upload_sessions.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/sleeper.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using test_support::start_sleeper;

namespace {

// An application on the headless backend whose UI thread is the test's thread, with
// its configuration folder in a temporary place.
struct AppFixture {
    test_support::TempDir temp { "shutdown" };
    std::filesystem::path home = temp.path;
    test_support::ScopedEnv config_home { "XDG_CONFIG_HOME", home.string() };
    std::optional<test_support::TestApp> test_app;
    shell::App* app = nullptr;

    explicit AppFixture(std::shared_ptr<Clock> clock = nullptr)
    {
        shell::Builder builder;
        if (clock)
            builder.clock(std::move(clock));
        test_app.emplace(std::move(builder),
            test_support::TestAppOptions { .context = test_context(), .headless = shell::HeadlessBackend::Options {} });
        app = &test_app->app();
    }

    static shell::Context test_context()
    {
        shell::Context context;
        context.config.identifier = "com.example.test";
        return context;
    }

    void open(std::string label)
    {
        shell::WindowDefinition definition;
        definition.label = std::move(label);
        MUST(app->create_window(definition));
    }
};

struct RecordingHost final : agent_host::ProfileHost {
    std::atomic<int> stops { 0 };
    Task<void> stop_all_turns(std::chrono::milliseconds) override
    {
        ++stops;
        co_return;
    }
};

bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

// Waits, within a generous bound, for work handed to the runtime's pools.
template<typename Condition> bool eventually(Condition condition)
{
    return test_support::eventually(std::move(condition), std::chrono::seconds(20), std::chrono::milliseconds(5));
}

// An application whose UI work queues until the test runs it, on the test's clock when
// one is given.
struct QueuedApp {
    test_support::TempDir temp { "restart" };
    test_support::ScopedEnv config_home { "XDG_CONFIG_HOME", temp.path.string() };
    test_support::TestApp test_app;

    explicit QueuedApp(std::shared_ptr<Clock> clock = nullptr)
        : test_app(builder(std::move(clock)),
            test_support::TestAppOptions {
                .loop = test_support::UiLoop::Queued, .context = AppFixture::test_context() })
    {
    }

    static shell::Builder builder(std::shared_ptr<Clock> clock)
    {
        shell::Builder made;
        if (clock)
            made.clock(std::move(clock));
        return made;
    }

    // Runs the queued UI work until a restart request has passed (or a generous bound).
    bool restart_requested()
    {
        return eventually([&] {
            test_app.backend().run_pending();
            return test_app.app().restart_requested();
        });
    }
};

// A host whose stop ends only when the test says so.
struct SilentHost final : agent_host::ProfileHost {
    std::mutex mutex;
    std::function<void()> done;
    std::atomic<int> stops { 0 };
    Task<void> stop_all_turns(std::chrono::milliseconds) override
    {
        OneShot<bool> ended;
        {
            std::lock_guard lock(mutex);
            done = [give = ended.giver()] { give(true); };
            ++stops;
        }
        (void)co_await ended.given();
    }
    void end()
    {
        std::function<void()> stopped;
        {
            std::lock_guard lock(mutex);
            stopped = std::move(done);
        }
        if (stopped)
            stopped();
    }
};

} // namespace

TEST(CloseToTray, with_a_tray_closing_hides_every_window_but_tab_windows)
{
    AppFixture fixture;
    tray_available() = true;
    struct Case {
        std::string label;
        bool destroyed;
    };
    Case const cases[]
        = { { "main", false }, { "tab-1", true }, { "tab-", true }, { "Tab-1", false }, { "tab", false } };
    for (auto const& [label, destroyed] : cases) {
        fixture.open(label);
        shell::WindowEvent event { shell::WindowEvent::Kind::CloseRequested, label };
        app::hide_on_close(*fixture.app, event);
        EXPECT_EQ(event.close_prevented, !destroyed) << label;
        if (!destroyed) {
            EXPECT_FALSE(fixture.app->window_state(label)->visible) << label;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(fixture.home / "com.example.test" / ".window-state.json"));
}

TEST(CloseToTray, without_a_tray_nothing_is_held_back)
{
    AppFixture fixture;
    tray_available() = false;
    fixture.open("main");
    shell::WindowEvent event { shell::WindowEvent::Kind::CloseRequested, "main" };
    app::hide_on_close(*fixture.app, event);
    EXPECT_FALSE(event.close_prevented);
    EXPECT_TRUE(fixture.app->window_state("main")->visible);
}

TEST(OrderedShutdown, a_restart_is_held_back_until_its_cleanup_has_run_and_then_passes)
{
    QueuedApp fixture;
    auto& app = fixture.test_app.app();
    bool started_before = app::shutdown_started().load();

    auto hub = std::make_shared<RecordingHost>();
    agent_host::register_profile_host("default", hub);
    auto file = fixture.temp.path / "upload.part";
    std::ofstream(file) << "x";
    upload::UploadSessionRegistry::process().add_session("s", { { file }, true });
    auto& sidecar = agent_serve::SidecarRegistry::process();
    sidecar.reopen();
    int pid = static_cast<int>(MUST(sidecar.record({ start_sleeper(), "t", "/", "k", "p", 0, 1 })).info.pid);

    shell::RunEvent event { shell::RunEvent::Kind::ExitRequested, shell::RESTART_EXIT_CODE };
    app::on_run_event(app, event);
    EXPECT_TRUE(event.exit_prevented);
    // The cleanup asks for the restart again once it is done, and that request passes.
    EXPECT_TRUE(fixture.restart_requested());
    shell::RunEvent again { shell::RunEvent::Kind::ExitRequested, shell::RESTART_EXIT_CODE };
    app::on_run_event(app, again);
    EXPECT_FALSE(again.exit_prevented);

    EXPECT_EQ(hub->stops, 1);
    EXPECT_EQ(agent_host::profile_host_count(), 0u);
    EXPECT_EQ(upload::UploadSessionRegistry::process().session_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(sidecar.running());
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(app::shutdown_started().load(), started_before);
}

// The restart's wait for the hubs holds no thread: the handler returns at once, a second
// request meanwhile is held back too, and a hub that never reports the end of its stop
// holds the restart only until the hubs' bound, a timer of the application's clock.
TEST(OrderedShutdown, a_restart_waits_for_the_hubs_on_the_runtime_and_at_most_until_their_bound)
{
    auto clock = std::make_shared<ManualClock>();
    QueuedApp fixture(clock);
    auto& app = fixture.test_app.app();
    auto hub = std::make_shared<SilentHost>();
    agent_host::register_profile_host("default", hub);

    auto handled = std::async(std::launch::async, [&app] {
        shell::RunEvent event { shell::RunEvent::Kind::ExitRequested, shell::RESTART_EXIT_CODE };
        app::on_run_event(app, event);
        return event.exit_prevented;
    });
    if (handled.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        hub->end();
        FAIL() << "the restart request waited on its thread for the hubs' stop";
    }
    EXPECT_TRUE(handled.get());
    EXPECT_TRUE(eventually([&] { return hub->stops == 1 && clock->pending() == 1u; }));
    shell::RunEvent again { shell::RunEvent::Kind::ExitRequested, shell::RESTART_EXIT_CODE };
    app::on_run_event(app, again);
    EXPECT_TRUE(again.exit_prevented);
    EXPECT_EQ(hub->stops, 1);

    clock->advance(app::HUB_STOP_BOUND - std::chrono::milliseconds(1));
    fixture.test_app.backend().run_pending();
    EXPECT_FALSE(app.restart_requested());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(fixture.restart_requested());
    // A stop that reports late changes nothing.
    hub->end();
}

TEST(OrderedShutdown, the_cleanup_waits_for_the_grace_on_the_applications_clock)
{
    auto clock = std::make_shared<ManualClock>();
    AppFixture fixture(clock);
    auto hub = std::make_shared<RecordingHost>();
    agent_host::register_profile_host("default", hub);
    auto file = fixture.home / "upload.part";
    std::ofstream(file) << "x";
    upload::UploadSessionRegistry::process().add_session("s", { { file }, true });

    app::shutdown_sequence(*fixture.app, 0);
    // The interface's grace is a timer, not a thread asleep: nothing is cleaned up
    // before it has passed.
    clock->advance(app::APP_CLOSING_GRACE - std::chrono::milliseconds(1));
    EXPECT_EQ(clock->pending(), 1u);
    EXPECT_EQ(hub->stops, 0);
    EXPECT_EQ(upload::UploadSessionRegistry::process().session_count(), 1u);

    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(eventually([&] { return hub->stops == 1; }));
    EXPECT_TRUE(eventually([&] { return upload::UploadSessionRegistry::process().session_count() == 0; }));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(agent_host::profile_host_count(), 0u);
    // The application joins the rest of the cleanup before the temporary home goes.
    fixture.test_app.reset();
}

// A blocking pool that never frees (work stuck on something outside the program) keeps
// the steps from starting; the exit still comes once their bound has passed after the
// grace, and a child the program started is killed with what it left behind.
TEST(OrderedShutdown, the_exit_comes_after_the_bound_when_the_steps_cannot_start)
{
    auto clock = std::make_shared<ManualClock>();
    AppFixture fixture(clock);
    auto hub = std::make_shared<RecordingHost>();
    agent_host::register_profile_host("default", hub);
    std::promise<void> release;
    auto released = release.get_future().share();
    for (int i = 0; i < 64; ++i)
        (void)fixture.app->runtime().spawn_blocking([released] { released.wait(); });
    auto child = start_sleeper();
    int pid = child.pid();

    testing::internal::CaptureStdout();
    app::shutdown_sequence(*fixture.app, 0);
    clock->advance(app::APP_CLOSING_GRACE);
    EXPECT_TRUE(eventually([&] { return !child.running() || child.try_wait().has_value(); }));
    clock->advance(app::CLEANUP_BOUND - std::chrono::milliseconds(1));
    auto before_bound = testing::internal::GetCapturedStdout();
    EXPECT_EQ(before_bound.find("[SHUTDOWN] Exiting..."), std::string::npos) << before_bound;
    EXPECT_EQ(hub->stops, 0) << "the steps could not have started";

    testing::internal::CaptureStdout();
    clock->advance(std::chrono::milliseconds(1));
    auto at_bound = testing::internal::GetCapturedStdout();
    EXPECT_NE(at_bound.find("[SHUTDOWN] Exiting..."), std::string::npos) << at_bound;
    EXPECT_FALSE(process_exists(pid));

    release.set_value();
    // The steps run once the pool frees.
    EXPECT_TRUE(eventually([&] { return hub->stops == 1; }));
    fixture.test_app.reset();
}

// A hub whose stop never reports its end holds neither the exit nor the steps after it
// past the hubs' bound, which is a timer of the application's clock.
TEST(OrderedShutdown, a_hub_that_never_ends_its_stop_holds_the_steps_after_it_only_until_the_hubs_bound)
{
    auto clock = std::make_shared<ManualClock>();
    AppFixture fixture(clock);
    auto hub = std::make_shared<SilentHost>();
    agent_host::register_profile_host("default", hub);

    // Standard output goes to a file the test reads while the steps go on.
    auto log_file = fixture.home / "stdout.log";
    std::fflush(stdout);
    int saved_stdout = ::dup(1);
    int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    ::dup2(log_fd, 1);
    ::close(log_fd);
    auto output = [&] { return test_support::read_file_text(log_file); };

    app::shutdown_sequence(*fixture.app, 0);
    clock->advance(app::APP_CLOSING_GRACE);
    EXPECT_TRUE(eventually([&] { return hub->stops == 1; }));
    // The hubs' bound is armed once their stop has started.
    EXPECT_TRUE(eventually([&] { return clock->pending() == 2u; }));
    clock->advance(app::HUB_STOP_BOUND - std::chrono::milliseconds(1));
    EXPECT_EQ(output().find("[SHUTDOWN] Agent sessions saved"), std::string::npos);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(eventually([&] { return output().find("[SHUTDOWN] Exiting...") != std::string::npos; }));
    auto text = output();
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    EXPECT_LT(text.find("[SHUTDOWN] Agent sessions saved"), text.find("[SHUTDOWN] Window state saved")) << text;
    EXPECT_LT(text.find("[SHUTDOWN] Window state saved"), text.find("[SHUTDOWN] Exiting...")) << text;

    // A stop that reports late changes nothing.
    std::function<void()> late;
    {
        std::lock_guard lock(hub->mutex);
        late = std::move(hub->done);
    }
    if (late)
        late();
    fixture.test_app.reset();
}

TEST(OrderedShutdown, a_later_exit_request_passes_and_ends_the_local_agent_server)
{
    AppFixture fixture;
    auto& sidecar = agent_serve::SidecarRegistry::process();
    sidecar.reopen();
    int pid = static_cast<int>(MUST(sidecar.record({ start_sleeper(), "t", "/", "k", "p", 0, 1 })).info.pid);
    // The cleanup of an earlier request is under way.
    app::shutdown_started() = true;
    shell::RunEvent event { shell::RunEvent::Kind::ExitRequested, 5 };
    app::on_run_event(*fixture.app, event);
    EXPECT_FALSE(event.exit_prevented);
    EXPECT_FALSE(sidecar.running());
    EXPECT_FALSE(process_exists(pid));
}

TEST(OrderedShutdown, other_run_events_are_ignored)
{
    AppFixture fixture;
    bool started_before = app::shutdown_started().load();
    for (auto kind : { shell::RunEvent::Kind::Ready, shell::RunEvent::Kind::Exit }) {
        shell::RunEvent event { kind, 0 };
        app::on_run_event(*fixture.app, event);
        EXPECT_FALSE(event.exit_prevented);
    }
    EXPECT_EQ(app::shutdown_started().load(), started_before);
}
