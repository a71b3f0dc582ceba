#include "app/shutdown.h"

#include "app/setup.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/console.h"
#include "base/process/exit_signals.h"
#include "base/process/process.h"
#include "core/agent_host/profile_hosts.h"
#include "core/agent_serve/sidecar.h"
#include "core/call_detection/call_detector.h"
#include "core/process_flags/process_flags.h"
#include "core/updater/package_file.h"
#include "core/upload/upload_sessions.h"
#include "core/window_state/window_state_file.h"
#include "shell/app.h"
#include "shell/single_instance.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace zephrin::app {

namespace {

    constexpr std::string_view TAB_PREFIX = "tab-";

    // The cleanup reports each step on standard output, flushed at once so the line is
    // there even when the process ends right after.
    void shutdown_line(std::string_view text) { log::print_line(stdout, text); }

    // Every step is attempted whatever the one before did.
    template<typename F> void swallow(F step)
    {
        try {
            step();
        } catch (...) {
        }
    }

    // The application owns the grace timers, so they are cancelled if the application
    // goes first, before the cleanup they would start.
    struct ClosingGrace {
        std::mutex mutex;
        std::vector<std::unique_ptr<Timer>> timers;
    };

    // The steps after the grace, in their order. The file steps run on the blocking pool;
    // the agent hubs' stop waits on the runtime between them, holding no thread, and its
    // deadline is a timer of the application's clock. The children of commands and
    // tools were killed before they start, which also frees any pool thread a blocking
    // run held.
    void clean_up_files_first()
    {
        swallow(upload::clear_upload_sessions);
        shutdown_line("[SHUTDOWN] Upload sessions cleared");

        swallow(agent_serve::agent_serve_kill_sidecar);
        shutdown_line("[SHUTDOWN] Agent sidecar stopped");

        // An update download cut short by the exit, or a package not yet installed, is
        // of no use to a later run; a package of hundreds of MB would stay in /tmp.
        swallow(updater::remove_live_downloads);
    }

    void clean_up_files_last(shell::App& app)
    {
        // An open call is closed while the application can still emit its end.
        swallow([&] { call_detection::stop_call_detection(app); });

        swallow([&] { (void)window_state::save_window_state(app, window_state::ALL); });
        shutdown_line("[SHUTDOWN] Window state saved");
    }

    // Runs `next` on `sequence` once every hub has stopped or the hubs' deadline (with a
    // margin for their saves) has passed, whichever comes first; the bound's timer is
    // kept in `timers`, which the application owns.
    void when_hubs_stopped(
        shell::App& app, std::shared_ptr<ClosingGrace> const& timers, Sequence sequence, std::function<void()> next)
    {
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto go_on = [once, sequence, next = std::move(next)] {
            if (once->exchange(true))
                return;
            sequence.post(next);
        };
        {
            std::lock_guard lock(timers->mutex);
            timers->timers.push_back(app.clock().start_timer(HUB_STOP_BOUND, go_on));
        }
        try {
            agent_host::stop_all_profile_hosts_async(go_on);
        } catch (...) {
            go_on();
        }
    }

    void stop_hubs_then(
        shell::App& app, std::shared_ptr<ClosingGrace> const& grace, Sequence sequence, std::function<void()> next)
    {
        when_hubs_stopped(app, grace, std::move(sequence), [next = std::move(next)] {
            shutdown_line("[SHUTDOWN] Agent sessions saved");
            next();
        });
    }

    // A restart request is held back while its clean-up runs, then made again and let
    // through. The application owns it, with the hubs' bound.
    struct RestartCleanup {
        std::atomic<bool> begun { false };
        std::atomic<bool> finished { false };
        std::shared_ptr<ClosingGrace> timers = std::make_shared<ClosingGrace>();
    };

    // The restart goes ahead only once no hub runs a turn any more: the upload sessions
    // and the local agent server go first on the blocking pool, then the hubs stop on
    // the runtime, each within its deadline, so nothing holds the UI thread meanwhile.
    void restart_after_cleanup(shell::App& app, shell::RunEvent& event)
    {
        (void)app.manage(std::make_shared<RestartCleanup>());
        auto cleanup = app.state<RestartCleanup>();
        if (cleanup->finished.load())
            return;
        event.prevent_exit();
        if (cleanup->begun.exchange(true))
            return;
        auto steps = app.runtime().make_sequence();
        app.runtime().run_blocking(
            [] {
                swallow(upload::clear_upload_sessions);
                swallow(agent_serve::agent_serve_kill_sidecar);
            },
            steps,
            [&app, cleanup, steps] {
                when_hubs_stopped(app, cleanup->timers, steps, [&app, cleanup] {
                    cleanup->finished = true;
                    app.request_restart();
                });
            });
    }

    std::atomic<int> s_ending_signal { 0 };
    // Set once the event loop has ended: no exit request is taken any more.
    std::atomic<bool> s_loop_ended { false };

    // The cleanup is cut short as a second exit request cuts it: what the program started
    // goes with it, the local agent server too, and the process ends as the signal ends
    // it by default.
    [[noreturn]] void end_now(int signal)
    {
        swallow(process::kill_all_child_trees);
        swallow(agent_serve::agent_serve_kill_sidecar);
        swallow(updater::remove_live_downloads);
        std::fflush(stdout);
        std::fflush(stderr);
        end_by_signal(signal);
    }

} // namespace

std::atomic<bool>& shutdown_started()
{
    static std::atomic<bool> flag { false };
    return flag;
}

void hide_on_close(shell::App& app, shell::WindowEvent& event)
{
    if (event.kind != shell::WindowEvent::Kind::CloseRequested)
        return;
    if (event.label.starts_with(TAB_PREFIX))
        return;
    // A window closed before the tray was made: whether there is one decides.
    start_tray(app);
    if (!tray_available().load())
        return;
    event.prevent_close();
    if (auto window = app.window(event.label))
        (void)window->hide();
    swallow([&] { (void)window_state::save_window_state(app, window_state::ALL); });
}

void end_on_signals(shell::App& app)
{
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    auto watch = std::make_shared<SignalWatch>(
        app.runtime(), std::initializer_list<int> { SIGTERM, SIGINT, SIGHUP }, [&app, signalled](int signal) {
            if (signalled->exchange(true) || shutdown_started().load() || s_loop_ended.load())
                end_now(signal);
            s_ending_signal = signal;
            app.request_exit(signal_exit_code(signal));
        });
    (void)app.manage(std::move(watch));
}

int ending_signal() { return s_ending_signal.load(); }

void on_run_event(shell::App& app, shell::RunEvent& event)
{
    if (event.kind == shell::RunEvent::Kind::Exit)
        s_loop_ended = true;
    if (event.kind != shell::RunEvent::Kind::ExitRequested)
        return;
    // A later start runs itself from now on rather than hand over to a copy that ends.
    shell::refuse_later_starts(app);

    if (event.code == shell::RESTART_EXIT_CODE) {
        // An exit on its way ends the process with its own status; the restart, held back
        // or new, would replace the process instead.
        if (shutdown_started().load()) {
            event.prevent_exit();
            return;
        }
        return restart_after_cleanup(app, event);
    }

    if (shutdown_started().exchange(true)) {
        // A later request ends the process at once, cutting the cleanup short. The local
        // agent server is a separate process: end it here so it is not left running.
        swallow(agent_serve::agent_serve_kill_sidecar);
        return;
    }
    event.prevent_exit();
    int code = event.code.value_or(0);
    app.runtime().spawn([&app, code] { shutdown_sequence(app, code); });
}

void shutdown_sequence(shell::App& app, int code)
{
    shutdown_line("[SHUTDOWN] Exit requested, starting cleanup...");
    swallow([&] {
        if (app.window("main"))
            app.emit("app-closing", Json());
    });
    (void)app.manage(std::make_shared<ClosingGrace>());
    auto grace = app.state<ClosingGrace>();
    // The interface reacts to "app-closing" while the event loop keeps running; nothing
    // waits on a thread meanwhile.
    auto after_grace = [&app, code, grace] {
        // First, and here rather than on the pool: a command's child (a shell command, a
        // git push) would otherwise keep running after the program.
        process::kill_all_child_trees();
        auto exited = std::make_shared<std::atomic<bool>>(false);
        auto exit_once = [&app, code, exited] {
            if (exited->exchange(true))
                return;
            shutdown_line("[SHUTDOWN] Exiting...");
            app.request_exit(code);
        };
        // The steps are bounded one by one, but a pool kept busy by work that never
        // ends could keep them from starting: the exit comes at the latest after their
        // bounds.
        {
            std::lock_guard lock(grace->mutex);
            grace->timers.push_back(app.clock().start_timer(CLEANUP_BOUND, [exit_once] {
                process::kill_all_child_trees();
                exit_once();
            }));
        }
        auto steps = app.runtime().make_sequence();
        app.runtime().run_blocking([] { clean_up_files_first(); }, steps,
            [&app, grace, steps, exit_once] {
                stop_hubs_then(app, grace, steps, [&app, steps, exit_once] {
                    app.runtime().run_blocking([&app] { clean_up_files_last(app); }, steps, exit_once);
                });
            });
    };
    std::lock_guard lock(grace->mutex);
    grace->timers.push_back(app.clock().start_timer(APP_CLOSING_GRACE, std::move(after_grace)));
}

} // namespace zephrin::app
