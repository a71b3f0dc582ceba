#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

namespace zephrin::shell {
class App;
struct RunEvent;
struct WindowEvent;
}

namespace zephrin::app {

// How long the interface gets to react to "app-closing" before the cleanup goes on.
inline constexpr std::chrono::milliseconds APP_CLOSING_GRACE { 300 };

// How long the exit waits for the agent hubs' stop: their 3-second deadline and a short
// margin for their saves, within CLEANUP_BOUND.
inline constexpr std::chrono::milliseconds HUB_STOP_BOUND { 3500 };

// How long the steps after the grace may take in all before the exit comes anyway: the
// agent hubs' 3-second stop deadline and a margin for the files.
inline constexpr std::chrono::milliseconds CLEANUP_BOUND { 4000 };

// Set by the first exit request that is not a restart; never cleared.
std::atomic<bool>& shutdown_started();

// The window-event handler: while a tray exists, closing a window (other than a
// "tab-" window) hides it and saves the window state instead of destroying it.
void hide_on_close(shell::App&, shell::WindowEvent&);

// The run-event handler: holds the first exit request back and runs the cleanup
// task; a restart request is held back while its own clean-up runs on the runtime
// (upload sessions, the local agent server, then the hubs within HUB_STOP_BOUND), and
// the restart that clean-up requests at its end passes.
void on_run_event(shell::App&, shell::RunEvent&);

// SIGTERM, SIGINT and SIGHUP (a logout or a service stop, Ctrl-C, a closed terminal)
// make an exit request that runs the ordered cleanup; a later one, or one that comes
// while the cleanup for another request runs or after the event loop has ended, ends
// the process at once with what the program started. Received on the runtime, as long
// as the application lives.
void end_on_signals(shell::App&);

// The signal whose exit request the run ended with; 0 when none did.
int ending_signal();

// The exit status that the exit request of `signal` carries.
constexpr int signal_exit_code(int signal) { return 128 + signal; }

// The ordered cleanup: starts on a worker of the runtime, goes on after the grace on
// a timer of the application's clock, kills every child's tree and runs its blocking
// steps on the blocking pool; ends with an exit request with `code`, which then passes,
// once the steps are done or CLEANUP_BOUND after the grace, whichever comes first.
// Returns at once.
void shutdown_sequence(shell::App&, int code);

} // namespace zephrin::app
