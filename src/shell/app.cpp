/*
 * Runs the application: it holds the windows, plug-ins, listeners and controls, and carries calls
 * from pages to the code that answers them. Builder::build fills an App and sets up its plug-ins;
 * App::run then queues the setup hook and enters the backend's loop. Window operations go to the
 * UI thread, change the backend first and the stored state second. m_mutex guards the tables of
 * windows, listeners, webview handlers and controls, and stored handlers are copied out and called
 * after it is released.
 */
#include "shell/app.h"
#include "shell/serve.h"

#include "base/async/clock.h"
#include "base/console.h"
#include "base/log.h"
#include "base/process/descriptors.h"
#include "shell/access.h"
#include "shell/bridge_message.h"
#include "shell/messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace zephrin::shell {

namespace {

    constexpr std::string_view PLUGIN_PREFIX = "plugin:";

    // "plugin:fs|read_file" -> ("fs", "read_file"); nothing when the name has no "|".
    std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view name)
    {
        // The name has to start with the prefix, which handle_invoke checks first. Both parts are
        // views into the name and last only as long as it does; the first "|" splits.
        std::string_view rest = name.substr(PLUGIN_PREFIX.size());
        size_t bar = rest.find('|');
        if (bar == std::string_view::npos)
            return std::nullopt;
        return std::pair { rest.substr(0, bar), rest.substr(bar + 1) };
    }

} // namespace

std::optional<Channel> InvokeCall::channel_argument(Json const& value) const
{
    // app is null until handle_invoke sets it, and no channel can be made before that.
    if (!app || !value.is_object() || value.size() != 1 || !value.contains(CHANNEL_MARKER))
        return std::nullopt;
    auto const& id = value[CHANNEL_MARKER];
    // The id has to fit the 32 bits it is narrowed to below: 4294967295 passes, 4294967296 gives
    // nothing.
    if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > UINT32_MAX)
        return std::nullopt;
    return Channel(app->channel_sink(), static_cast<uint32_t>(id.get<int64_t>()), caller.label);
}

// Members are initialised in the order the class declares them, so m_backend has to be declared
// before m_channel_sink, which calls into it. The backend must not be null; Builder::build refuses
// that case. The lambdas keep `this`, which ties the sequence to the App's lifetime.
App::App(
    Context context, std::unique_ptr<Backend> backend, RuntimeOptions runtime_options, std::shared_ptr<Clock> clock)
    : m_context(std::move(context))
    , m_backend(std::move(backend))
    , m_ui_sequence(Sequence::from_loop([this](std::function<void()> task) { m_backend->post(std::move(task)); },
          [this] { return m_backend->on_ui_thread(); }))
    , m_clock(std::move(clock))
    , m_runtime(std::make_unique<Runtime>(runtime_options))
    , m_channel_sink(m_backend->channel_sink())
{
}

App::~App()
{
    // Before any member goes: no task of the runtime may see a half-destroyed App.
    m_runtime->shutdown();
}

int App::run(RunEventHandler handler)
{
    // Stored before the task below is queued, since that task reads it.
    m_run_event_handler = std::move(handler);
    post_to_ui([this] {
        if (m_setup) {
            if (auto result = m_setup(*this); !result) {
                // A step that found no descriptor says which limit to raise.
                auto text = "Failed to setup app: " + result.error().message;
                if (result.error().os_error == EMFILE)
                    text += "; " + descriptors::limit_reached_text();
                log::print_line(stderr, text);
                // A failed setup skips the Ready event. The backend's loop still has to return,
                // after which the Exit event carries this code and run returns it.
                m_exit_code = SETUP_FAILURE_EXIT_CODE;
                m_backend->quit();
                return;
            }
        }
        RunEvent ready { RunEvent::Kind::Ready, std::nullopt };
        if (m_run_event_handler)
            m_run_event_handler(*this, ready);
    });
    // The backend's loop runs in here; what follows happens once it has ended.
    m_backend->run(*this);
    RunEvent exit { RunEvent::Kind::Exit, m_exit_code.load() };
    if (m_run_event_handler)
        m_run_event_handler(*this, exit);
    return m_exit_code;
}

ErrorOr<Window> App::create_window(WindowDefinition const& definition)
{
    // The lambda refers to the caller's definition, which is sound because run_on_ui hands back
    // the lambda's result and so has to finish it first.
    return run_on_ui([&]() -> ErrorOr<Window> {
        ASSERT_ON_UI_THREAD();
        WindowState state {
            .label = definition.label,
            .url = definition.url,
            .title = definition.title,
            .width = definition.width,
            .height = definition.height,
            .visible = definition.visible,
            .focused = definition.visible && definition.focus,
            .minimized = false,
            .decorations = definition.decorations,
            .transparent = definition.transparent,
            .shadow = definition.shadow,
            .browser_args = definition.additional_browser_args,
        };
        {
            // The lock covers only the lookup, so the backend is called without it. Windows are
            // added and removed on the UI thread, which keeps another thread from taking the label
            // between this check and the insertion.
            std::lock_guard lock(m_mutex);
            if (m_windows.contains(definition.label))
                return make_error(fmt::format("a window with label `{}` already exists", definition.label));
        }
        // On failure the table is untouched and the label stays free for another try.
        TRY(m_backend->create_window(state));
        {
            std::lock_guard lock(m_mutex);
            m_windows.emplace(state.label, state);
        }
        // The plug-ins are told last, so they can already find the window by its label.
        for (auto const& plugin : m_plugins)
            plugin->on_window_created(*this, definition.label);
        return Window(*this, definition.label);
    });
}

std::optional<Window> App::window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    if (!m_windows.contains(label))
        return std::nullopt;
    // A Window carries the label and does not keep the window alive: operations on it after the
    // window is gone return the not-found error.
    return Window(*this, std::string(label));
}

std::vector<std::string> App::window_labels() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> labels;
    for (auto const& [label, state] : m_windows)
        labels.push_back(label);
    return labels;
}

std::optional<WindowState> App::window_state(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return std::nullopt;
    // Returns a copy, which later changes do not reach.
    return found->second;
}

ErrorOr<ScreenGeometry> Backend::screen_geometry(std::string_view) const
{
    return make_error("the platform gives no native handle for the window");
}

ErrorOr<ScreenGeometry> App::screen_geometry(std::string const& label)
{
    return run_on_ui([&]() -> ErrorOr<ScreenGeometry> {
        ASSERT_ON_UI_THREAD();
        // window_state releases the lock before it returns, so the backend is asked without it.
        if (!window_state(label))
            return make_error(messages::window_not_found(label));
        return m_backend->screen_geometry(label);
    });
}

void App::set_webview_handlers(std::string label, NewWindowHandler new_window, DownloadHandler download)
{
    std::lock_guard lock(m_mutex);
    // Both handlers are replaced together, so an empty one clears what was set before. The window
    // need not exist yet; handle_window_destroyed removes the entry along with it.
    m_webview_handlers.insert_or_assign(
        std::move(label), WebviewHandlers { std::move(new_window), std::move(download) });
}

bool App::handle_new_window_request(NewWindowRequest const& request)
{
    ASSERT_ON_UI_THREAD();
    NewWindowHandler handler;
    {
        std::lock_guard lock(m_mutex);
        // Copied so that the handler runs without the lock and can call App methods that take it.
        if (auto found = m_webview_handlers.find(request.label); found != m_webview_handlers.end())
            handler = found->second.new_window;
    }
    // Without a handler the answer is false, whereas handle_download answers true.
    return handler ? handler(*this, request) : false;
}

bool App::handle_download(std::string const& label, DownloadEvent& event)
{
    ASSERT_ON_UI_THREAD();
    DownloadHandler handler;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_webview_handlers.find(label); found != m_webview_handlers.end())
            handler = found->second.download;
    }
    return handler ? handler(*this, label, event) : true;
}

// Works on a copy of the window's state: `change` edits the copy, the backend applies it, and only
// then is it stored. If the backend fails, the stored state stays as it was. An empty `change`
// suits operations that alter no recorded field, such as Destroy and OpenDevtools.
ErrorOr<void> App::window_op(std::string const& label, WindowOp op, std::function<void(WindowState&)> change)
{
    return run_on_ui([&]() -> ErrorOr<void> {
        ASSERT_ON_UI_THREAD();
        WindowState next;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_windows.find(label);
            if (found == m_windows.end())
                return make_error(messages::window_not_found(label));
            next = found->second;
        }
        if (change)
            change(next);
        TRY(m_backend->apply(op, next));
        // A destroyed window has no state to store; handle_window_destroyed removes its entry and
        // tells handlers and plug-ins.
        if (op == WindowOp::Destroy) {
            handle_window_destroyed(label);
            return {};
        }
        std::lock_guard lock(m_mutex);
        // Looked up again because the lock was released during the backend call and the entry may
        // be gone; assigning through the earlier iterator could then touch freed memory.
        if (auto found = m_windows.find(label); found != m_windows.end())
            found->second = std::move(next);
        return {};
    });
}

void App::handle_window_changed(std::string const& label, std::function<void(WindowState&)> const& change)
{
    ASSERT_ON_UI_THREAD();
    std::lock_guard lock(m_mutex);
    // `change` runs while m_mutex is held, so it should edit the state it is given and not call
    // back into App. An unknown label is ignored.
    if (auto found = m_windows.find(label); found != m_windows.end())
        change(found->second);
}

void App::emit(std::string event, OrderedJson payload)
{
    // The empty label means every window. Listeners run here, on the calling thread and before the
    // first window's delivery is queued.
    deliver_event_to_listeners({}, event, Json(payload));
    for (auto const& label : window_labels())
        post_to_ui([this, label, event, payload] { m_backend->deliver_event(label, event, payload); });
}

void App::emit_to(std::string label, std::string event, OrderedJson payload)
{
    // Comes before the moves below, which empty label, event and payload.
    deliver_event_to_listeners(label, event, Json(payload));
    post_to_ui([this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        // The window may have been destroyed between the queueing and this task.
        if (window_state(label))
            m_backend->deliver_event(label, event, payload);
    });
}

void App::deliver_event_to_listeners(std::string const& label, std::string const& event, Json const& payload)
{
    // Matching handlers are copied under the lock and called after it, in order of registration,
    // so a handler may call listen or unlisten. One that is removed during the delivery is still
    // called this time.
    std::vector<EventHandler> handlers;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& listener : m_listeners) {
            if (listener.event != event)
                continue;
            // An event sent to every window reaches every listener; one sent to a label
            // reaches that window's listeners and the global ones.
            if (label.empty() || listener.label.empty() || listener.label == label)
                handlers.push_back(listener.handler);
        }
    }
    for (auto const& handler : handlers)
        handler(payload);
}

uint64_t App::listen(std::string label, std::string event, EventHandler handler)
{
    std::lock_guard lock(m_mutex);
    // Ids only count up, so an old id does not come to name a newer listener.
    uint64_t id = m_next_listener_id++;
    m_listeners.push_back({ id, std::move(label), std::move(event), std::move(handler) });
    return id;
}

void App::unlisten(uint64_t id)
{
    std::lock_guard lock(m_mutex);
    // An id that is unknown or already removed changes nothing.
    std::erase_if(m_listeners, [id](Listener const& listener) { return listener.id == id; });
}

void App::request_exit(std::optional<int> code)
{
    // Counts ordinary exits from request to dispatch, so that a restart can see one coming. A
    // request without a code counts as ordinary, since an empty optional differs from every value.
    // Counting comes before queueing, so the matching decrement cannot run first.
    if (code != RESTART_EXIT_CODE)
        ++m_exits_on_the_way;
    post_to_ui([this, code] { dispatch_exit_request(code); });
}

void App::dispatch_exit_request(std::optional<int> code)
{
    ASSERT_ON_UI_THREAD();
    // A restart gives way to an ordinary exit still waiting. If a restart and then an exit with
    // code 0 are requested before either is dispatched, the count is 1 when the restart comes up,
    // so it is dropped; the exit then brings the count to 0 and goes ahead.
    if (code != RESTART_EXIT_CODE)
        --m_exits_on_the_way;
    else if (m_exits_on_the_way.load() > 0)
        return;
    RunEvent event { RunEvent::Kind::ExitRequested, code };
    // The handler gets the event itself and can set exit_prevented, which leaves the exit code and
    // the loop alone.
    if (m_run_event_handler)
        m_run_event_handler(*this, event);
    if (event.exit_prevented)
        return;
    // An exit without a code, as after the last window, ends with 0.
    m_exit_code = code.value_or(0);
    m_backend->quit();
}

Plugin* App::plugin(std::string_view name) const
{
    // The first plug-in of that name wins, in the order they were added to the Builder. The
    // pointer remains owned by m_plugins.
    for (auto const& plugin : m_plugins) {
        if (plugin->name() == name)
            return plugin.get();
    }
    return nullptr;
}

std::vector<Plugin*> App::plugins() const
{
    std::vector<Plugin*> list;
    for (auto const& plugin : m_plugins)
        list.push_back(plugin.get());
    return list;
}

void App::add_control(std::string name, ControlHandler handler)
{
    std::lock_guard lock(m_mutex);
    // A second control of the same name replaces the first.
    m_controls.insert_or_assign(std::move(name), std::move(handler));
}

ErrorOr<Json> App::control(std::string_view name, Json const& arguments)
{
    ControlHandler handler;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_controls.find(name);
        if (found == m_controls.end())
            return make_error(fmt::format("unknown control {}", name));
        // Copied so that the control runs on the calling thread without the lock and may add
        // controls itself.
        handler = found->second;
    }
    return handler(arguments);
}

// Uses up the call's responder, so callers return straight after it and send no other answer.
void App::reject_unknown(InvokeCall& call, std::string text) { std::move(call.responder).reject(text); }

void App::handle_invoke(InvokeCall call)
{
    // Set before anything else, since channel_argument gives nothing without it.
    call.app = this;
    // The one choke point of every call: nothing a command throws escapes into the
    // event loop, and every call gets an answer.
    try {
        if (call.command.starts_with(PLUGIN_PREFIX)) {
            // The parts are views into call.command, which has to stay unchanged until the command
            // is served.
            auto parts = split_plugin_command(call.command);
            if (!parts)
                return reject_unknown(call, messages::unknown_command(call.command));
            // Without access rules every plug-in call is refused.
            if (!m_context.access)
                return reject_unknown(call, messages::not_allowed(call.command));
            // Access is checked before the plug-in is looked up, so a refused call gets the
            // check's message even if no such plug-in exists. On success the check yields the
            // scopes that the command will see in call.scopes.
            auto scopes = m_context.access->check_plugin_call(call.command, call.caller);
            if (!scopes)
                return reject_unknown(call, std::move(scopes.error().message));
            call.scopes = std::move(*scopes);
            Plugin* plugin = this->plugin(parts->first);
            if (!plugin)
                return reject_unknown(call, messages::unknown_plugin(parts->first));
            // The plug-in's declaration decodes the arguments and places the body.
            auto index = plugin->commands().find(parts->second);
            if (!index)
                return reject_unknown(call, messages::unknown_plugin_command(parts->first, parts->second));
            plugin->commands().serve(*index, call);
            return;
        }
        // The program's own commands serve only its own pages.
        if (!call.caller.local)
            return reject_unknown(call, messages::not_allowed(call.command));
        // A handler answers false for a command it does not know. It must leave the responder
        // unused in that case, because the rejection follows here. Names with the plug-in prefix
        // never get this far.
        if (!m_invoke_handler || !m_invoke_handler(call))
            return reject_unknown(call, messages::unknown_command(call.command));
    } catch (...) {
        settle_thrown(call, std::current_exception());
    }
}

void App::handle_close_request(std::string const& label)
{
    ASSERT_ON_UI_THREAD();
    // The window may already be gone when the request arrives, and then no handler hears of it.
    if (!window_state(label))
        return;
    WindowEvent event { WindowEvent::Kind::CloseRequested, label };
    // All handlers share one event and all of them run, even after one has set close_prevented.
    // The flag is read once they are done.
    for (auto const& handler : m_window_event_handlers)
        handler(*this, event);
    if (event.close_prevented)
        return;
    (void)Window(*this, label).destroy();
}

void App::handle_window_destroyed(std::string const& label)
{
    ASSERT_ON_UI_THREAD();
    bool last = false;
    {
        std::lock_guard lock(m_mutex);
        // Makes a repeated report harmless: the second one finds no entry and returns before any
        // event goes out.
        if (m_windows.erase(label) == 0)
            return;
        // Listeners tied to the label go with the window, while those registered with an empty
        // label stay.
        std::erase_if(m_listeners, [&](Listener const& listener) { return listener.label == label; });
        m_webview_handlers.erase(label);
        last = m_windows.empty();
    }
    // The entry is already removed, so a handler that asks for this window's state gets nothing.
    WindowEvent event { WindowEvent::Kind::Destroyed, label };
    for (auto const& handler : m_window_event_handlers)
        handler(*this, event);
    for (auto const& plugin : m_plugins)
        plugin->on_window_destroyed(*this, label);
    // As on every desktop: the application ends with its last window, unless the
    // run-event handler holds the exit back.
    if (last)
        request_exit();
}

void App::handle_page_load(PageLoadEvent const& event)
{
    ASSERT_ON_UI_THREAD();
    for (auto const& plugin : m_plugins)
        plugin->on_page_load(*this, event);
}

// Records visibility only; a focus that hide cleared does not come back until set_focus.
ErrorOr<void> Window::show()
{
    return m_app->window_op(m_label, WindowOp::Show, [](WindowState& state) { state.visible = true; });
}

ErrorOr<void> Window::hide()
{
    return m_app->window_op(m_label, WindowOp::Hide, [](WindowState& state) {
        // A hidden window cannot hold the focus, so both fields change together; minimize does the
        // same.
        state.visible = false;
        state.focused = false;
    });
}

ErrorOr<void> Window::minimize()
{
    return m_app->window_op(m_label, WindowOp::Minimize, [](WindowState& state) {
        state.minimized = true;
        state.focused = false;
    });
}

ErrorOr<void> Window::unminimize()
{
    return m_app->window_op(m_label, WindowOp::Unminimize, [](WindowState& state) { state.minimized = false; });
}

ErrorOr<void> Window::set_focus()
{
    // Sets the focus field alone and leaves visible and minimized as they are.
    return m_app->window_op(m_label, WindowOp::Focus, [](WindowState& state) { state.focused = true; });
}

ErrorOr<void> Window::set_title(std::string title)
{
    // The title can be captured by reference and moved from, because window_op calls the change at
    // most once and returns only when it is done.
    return m_app->window_op(m_label, WindowOp::SetTitle, [&](WindowState& state) { state.title = std::move(title); });
}

ErrorOr<void> Window::set_decorations(bool decorations)
{
    return m_app->window_op(
        m_label, WindowOp::SetDecorations, [&](WindowState& state) { state.decorations = decorations; });
}

ErrorOr<void> Window::set_size(double width, double height)
{
    return m_app->window_op(m_label, WindowOp::SetSize, [&](WindowState& state) {
        state.width = width;
        state.height = height;
    });
}

ErrorOr<void> Window::set_position(double x, double y)
{
    return m_app->window_op(m_label, WindowOp::SetPosition, [&](WindowState& state) {
        state.x = x;
        state.y = y;
    });
}

ErrorOr<void> Window::set_maximized(bool maximized)
{
    return m_app->window_op(m_label, WindowOp::SetMaximized, [&](WindowState& state) { state.maximized = maximized; });
}

ErrorOr<void> Window::set_fullscreen(bool fullscreen)
{
    return m_app->window_op(
        m_label, WindowOp::SetFullscreen, [&](WindowState& state) { state.fullscreen = fullscreen; });
}

ErrorOr<void> Window::open_devtools() { return m_app->window_op(m_label, WindowOp::OpenDevtools, {}); }

// Skips the CloseRequested event, so no handler can hold the window back; handle_close_request
// ends here when none did.
ErrorOr<void> Window::destroy() { return m_app->window_op(m_label, WindowOp::Destroy, {}); }

ErrorOr<WindowState> Window::state() const
{
    if (auto state = m_app->window_state(m_label))
        return *state;
    return make_error(messages::window_not_found(m_label));
}

void Window::emit(std::string event, OrderedJson payload) const
{
    // Also reaches listeners inside the program, both those of this window and the global ones.
    m_app->emit_to(m_label, std::move(event), std::move(payload));
}

uint64_t Window::listen(std::string event, EventHandler handler) const
{
    // The registration ends with the window, or earlier through App::unlisten and the returned id.
    return m_app->listen(m_label, std::move(event), std::move(handler));
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin)
{
    // The order of these calls is the order in which plug-ins are set up and notified.
    m_plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    // A later call replaces the hook, as with invoke_handler; plugin and on_window_event add to a
    // list instead.
    m_setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler)
{
    m_invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler)
{
    m_window_event_handlers.push_back(std::move(handler));
    return *this;
}

Builder& Builder::runtime_options(RuntimeOptions options)
{
    m_runtime_options = options;
    return *this;
}

Builder& Builder::clock(std::shared_ptr<Clock> clock)
{
    m_clock = std::move(clock);
    return *this;
}

ErrorOr<std::unique_ptr<App>> Builder::build(Context context, std::unique_ptr<Backend> backend)
{
    // Checked before anything is moved out, so the Builder keeps its contents after this failure.
    // A successful build empties it.
    if (!backend)
        return make_error("no backend to build the application on");
    std::unique_ptr<App> app(new App(std::move(context), std::move(backend), m_runtime_options, std::move(m_clock)));
    app->m_plugins = std::move(m_plugins);
    app->m_setup = std::move(m_setup);
    app->m_invoke_handler = std::move(m_invoke_handler);
    app->m_window_event_handlers = std::move(m_window_event_handlers);
    // Runs after all members are in place, so a plug-in's setup can find the other plug-ins
    // through the App, though later ones are not set up yet. The application's own setup hook
    // comes later, in App::run.
    for (auto const& plugin : app->m_plugins)
        plugin->setup(*app);
    return app;
}

} // namespace zephrin::shell
