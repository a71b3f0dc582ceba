#pragma once

#include "base/async/runtime.h"
#include "base/async/thread_checker.h"
#include "base/error.h"
#include "base/files/paths.h"
#include "base/json/json.h"
#include "shell/backend.h"
#include "shell/context.h"
#include "shell/invoke.h"
#include "shell/plugin.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

namespace zephrin {
class Clock;
}

namespace zephrin::shell {

class App;

// The exit code with which a restart is requested.
inline constexpr int RESTART_EXIT_CODE = 2147483647;
// The exit code when the set-up hook fails, as for every fatal start-up error.
inline constexpr int SETUP_FAILURE_EXIT_CODE = 101;

// What the shell knows of a window; the backend mirrors it natively.
struct WindowState {
    std::string label;
    std::string url;
    std::string title;
    double width = 800;
    double height = 600;
    bool visible = true;
    bool focused = false;
    bool minimized = false;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    std::optional<std::string> browser_args;
    // Outer position on the screen, in physical pixels, as the platform reports it.
    double x = 0;
    double y = 0;
    bool maximized = false;
    bool fullscreen = false;
};

// A page asks to open a new window.
struct NewWindowRequest {
    std::string label;
    std::string url;
};

// A download of a web view: first its request, whose destination the handler may
// change, then its end.
struct DownloadEvent {
    enum class Kind {
        Requested,
        Finished,
    };
    Kind kind = Kind::Requested;
    std::string url;
    // Requested: the destination the web view proposes (may be relative or empty).
    std::filesystem::path destination;
    // Finished: the final path, when the web view reports one, and the outcome.
    std::optional<std::filesystem::path> path;
    bool success = false;
};

struct WindowEvent {
    enum class Kind {
        CloseRequested,
        Destroyed,
    };
    Kind kind;
    std::string label;
    bool close_prevented = false;

    void prevent_close() { close_prevented = true; }
};

struct RunEvent {
    enum class Kind {
        Ready,
        ExitRequested,
        Exit,
    };
    Kind kind;
    std::optional<int> code;
    bool exit_prevented = false;

    void prevent_exit() { exit_prevented = true; }
};

using SetupHook = std::function<ErrorOr<void>(App&)>;
// Returns false when the name is not one of the program's commands; the call is
// then still the caller's, and the shell rejects it.
using InvokeHandler = std::function<bool(InvokeCall&)>;
using WindowEventHandler = std::function<void(App&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using EventHandler = std::function<void(Json const& payload)>;
// Whether the new window may be made.
using NewWindowHandler = std::function<bool(App&, NewWindowRequest const&)>;
// Whether the download goes on (meaningful for a request).
using DownloadHandler = std::function<bool(App&, std::string const& label, DownloadEvent&)>;
// A platform event or probe that the harness can raise: arguments in, answer out.
using ControlHandler = std::function<ErrorOr<Json>(Json const& arguments)>;

// A handle to a window by label. Cheap to copy; operations on a window that is gone
// fail with "window not found". Every operation may be called from any thread: off
// the UI thread it is carried out there and waited for.
class Window {
public:
    Window(App& app, std::string label)
        : m_app(&app)
        , m_label(std::move(label))
    {
    }

    std::string const& label() const { return m_label; }

    ErrorOr<void> show();
    ErrorOr<void> hide();
    ErrorOr<void> minimize();
    ErrorOr<void> unminimize();
    ErrorOr<void> set_focus();
    ErrorOr<void> set_title(std::string title);
    ErrorOr<void> set_decorations(bool);
    ErrorOr<void> set_size(double width, double height);
    ErrorOr<void> set_position(double x, double y);
    ErrorOr<void> set_maximized(bool);
    ErrorOr<void> set_fullscreen(bool);
    ErrorOr<void> open_devtools();
    ErrorOr<void> destroy();
    ErrorOr<WindowState> state() const;

    void emit(std::string event, OrderedJson payload) const;
    // A native listener of an event sent to this window (or to every window).
    uint64_t listen(std::string event, EventHandler handler) const;

private:
    App* m_app;
    std::string m_label;
};

// The running application. Made by the Builder, lives until the process ends. Its
// tables are guarded by one mutex; window work and the backend's entry points
// (handle_*) run on the UI thread, which debug builds check.
class App {
public:
    ~App();
    App(App const&) = delete;
    App& operator=(App const&) = delete;

    Context const& context() const { return m_context; }
    Config const& config() const { return m_context.config; }
    paths::AppFolders folders() const { return { m_context.config.identifier }; }
    Runtime& runtime() { return *m_runtime; }
    // The runtime's clock, or the one a test gave the Builder.
    Clock& clock() { return m_clock ? *m_clock : m_runtime->clock(); }
    Backend& backend() { return *m_backend; }

    // Runs the event loop until the application exits; returns the exit code.
    int run(RunEventHandler);

    // Managed state, one value per type; the first value registered stays.
    template<typename T> bool manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_mutex);
        return m_state.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template<typename T> std::shared_ptr<T> state() const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_state.find(std::type_index(typeid(T)));
        return found == m_state.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }

    // Windows.
    ErrorOr<Window> create_window(WindowDefinition const&);
    std::optional<Window> window(std::string_view label);
    std::vector<std::string> window_labels() const;
    std::optional<WindowState> window_state(std::string_view label) const;
    // Asks the platform on the UI thread; any thread.
    ErrorOr<ScreenGeometry> screen_geometry(std::string const& label);

    // The new-window and download handlers of one web view.
    void set_webview_handlers(std::string label, NewWindowHandler, DownloadHandler);

    // Application events: to every window (and every native listener), or to one label.
    void emit(std::string event, OrderedJson payload);
    void emit_to(std::string label, std::string event, OrderedJson payload);
    // A native listener; `label` empty listens to events sent anywhere.
    uint64_t listen(std::string label, std::string event, EventHandler);
    void unlisten(uint64_t id);

    // Exit requests pass through the run-event handler, which may hold them back. A
    // restart that comes to the handler while an exit request is still on its way to it
    // is dropped: the process is ending, and the restart would replace it.
    void request_exit(std::optional<int> code = std::nullopt);
    void request_restart() { request_exit(RESTART_EXIT_CODE); }
    bool restart_requested() const { return m_exit_code == RESTART_EXIT_CODE; }

    // UI thread.
    void post_to_ui(std::function<void()> task) { m_backend->post(std::move(task)); }
    bool on_ui_thread() const { return m_backend->on_ui_thread(); }
    // The UI thread as a sequence, where run_blocking and timers hand results back.
    Sequence const& ui_sequence() const { return m_ui_sequence; }
    // Runs `task` on the UI thread and waits for it (at once when already there).
    template<typename F> auto run_on_ui(F task) -> std::invoke_result_t<F>;

    Plugin* plugin(std::string_view name) const;
    std::vector<Plugin*> plugins() const;

    // Platform events and probes that the harness raises by name.
    void add_control(std::string name, ControlHandler);
    ErrorOr<Json> control(std::string_view name, Json const& arguments);

    // Entry points of the backend, on the UI thread.
    void handle_invoke(InvokeCall call);
    void handle_close_request(std::string const& label);
    void handle_window_destroyed(std::string const& label);
    // The platform moved, resized, maximised or otherwise changed a window on its own
    // (the user, the window manager): the record follows without asking the backend.
    void handle_window_changed(std::string const& label, std::function<void(WindowState&)> const& change);
    void handle_page_load(PageLoadEvent const&);
    // A window without a handler gets no new windows; its downloads go on.
    bool handle_new_window_request(NewWindowRequest const&);
    bool handle_download(std::string const& label, DownloadEvent&);
    void deliver_event_to_listeners(std::string const& label, std::string const& event, Json const& payload);

    std::shared_ptr<ChannelSink> channel_sink() const { return m_channel_sink; }

private:
    friend class Builder;
    friend class Window;
    App(Context, std::unique_ptr<Backend>, RuntimeOptions, std::shared_ptr<Clock>);

    ErrorOr<void> window_op(std::string const& label, WindowOp, std::function<void(WindowState&)> change);
    void dispatch_exit_request(std::optional<int> code);
    void reject_unknown(InvokeCall& call, std::string text);

    struct Listener {
        uint64_t id;
        std::string label;
        std::string event;
        EventHandler handler;
    };

    // The order of destruction matters. ~App first shuts the runtime down, so no task
    // runs while anything goes. The members below the runtime go before it: plug-ins
    // and managed state may still cancel timers and close sockets of the runtime in
    // their destructors. The runtime goes before the backend, whose sinks the calls
    // left in its queues answer as they are dropped, and whose loop ui_sequence posts to.
    Context m_context;
    std::unique_ptr<Backend> m_backend;
    Sequence m_ui_sequence;
    std::shared_ptr<Clock> m_clock;
    std::unique_ptr<Runtime> m_runtime;
    std::shared_ptr<ChannelSink> m_channel_sink;

    // Everything below is destroyed while the runtime still exists, stopped.
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    SetupHook m_setup;
    InvokeHandler m_invoke_handler;
    std::vector<WindowEventHandler> m_window_event_handlers;
    RunEventHandler m_run_event_handler;

    mutable std::mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_state;
    std::map<std::string, WindowState, std::less<>> m_windows;
    std::vector<Listener> m_listeners;
    std::map<std::string, ControlHandler, std::less<>> m_controls;
    struct WebviewHandlers {
        NewWindowHandler new_window;
        DownloadHandler download;
    };
    std::map<std::string, WebviewHandlers, std::less<>> m_webview_handlers;
    uint64_t m_next_listener_id = 1;
    std::atomic<int> m_exit_code { 0 };
    // Exit requests (not restarts) made and not yet handed to the run-event handler.
    std::atomic<int> m_exits_on_the_way { 0 };
    bool m_exiting = false;
};

// Collects what the application is made of, then builds it.
class Builder {
public:
    Builder& plugin(std::unique_ptr<Plugin>);
    Builder& setup(SetupHook);
    Builder& invoke_handler(InvokeHandler);
    Builder& on_window_event(WindowEventHandler);
    // The runtime's threads (the default takes one worker per processor).
    Builder& runtime_options(RuntimeOptions);
    // A clock for the application's timers in place of the runtime's (tests).
    Builder& clock(std::shared_ptr<Clock>);

    ErrorOr<std::unique_ptr<App>> build(Context, std::unique_ptr<Backend>);

private:
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    SetupHook m_setup;
    InvokeHandler m_invoke_handler;
    std::vector<WindowEventHandler> m_window_event_handlers;
    RuntimeOptions m_runtime_options;
    std::shared_ptr<Clock> m_clock;
};

template<typename F> auto App::run_on_ui(F task) -> std::invoke_result_t<F>
{
    return shell::run_on_ui(*m_backend, std::move(task));
}

} // namespace zephrin::shell
