#pragma once

#include "base/json/json.h"
#include "shell/asset_media_server.h"
#include "shell/backend.h"
#include "shell/desktop_services.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// The GTK and WebKit types this header names; their headers stay in the .cpp files.
typedef struct _GMainLoop GMainLoop;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace zephrin::shell::gtk {

class DesktopServicesImpl;
class TestProtocol;
class X11WindowService;
struct WebWindow;

// The GTK backend. The UI thread is the thread that made it (the process's main
// thread); the GLib main loop is the event loop. Windows and web views are touched on
// that thread only; post() and the sinks are the ways in from other threads.
class GtkBackend final : public Backend, public DesktopServices {
public:
    GtkBackend();
    ~GtkBackend() override;

    std::string_view name() const override { return "gtk"; }
    void post(std::function<void()> task) override;
    // Runs the task now when this is the UI thread and nothing posted before it waits,
    // else posts it: an answer made on the UI thread reaches its page without a turn
    // of the loop, and never before what was posted earlier.
    void run_in_order(std::function<void()> task);
    bool on_ui_thread() const override;
    void run(App&) override;
    void quit() override;
    ErrorOr<void> create_window(WindowState const&) override;
    ErrorOr<void> apply(WindowOp, WindowState const&) override;
    void deliver_event(std::string_view window_label, std::string_view event, OrderedJson const& payload) override;
    std::shared_ptr<ResponseSink> response_sink() override;
    std::shared_ptr<ChannelSink> channel_sink() override;
    bool tray_available() const override;
    bool starts_desktop_programs() const override { return true; }
    ErrorOr<ScreenGeometry> screen_geometry(std::string_view window_label) const override;
    DesktopServices& desktop_services(App&) override { return *this; }
    // The harness's scripted service where the display offers no window service of ours.
    WindowService& window_service(App&) override;

    TrayHost& tray_host() override;
    Notifier& notifier() override;
    DialogHost& dialog_host() override;
    ApplicationLauncher* application_launcher() override;

    // UI thread, before run(): makes the web context of the windows, with its data in the
    // folder of `identifier`, the part of making the first window that needs no
    // application. It starts none of WebKit's processes (a web view would): they inherit
    // the environment, which the start-up changes until the first window is made.
    void prepare_web_context(std::string const& identifier);

    // UI thread. The application, once run() has been called.
    App* app() const { return m_app; }
    // The native window of a label, or nothing.
    GtkWidget* native_window(std::string_view label) const;
    bool window_mapped(std::string_view label) const;
    // Runs `body` as the body of an async function in the page of a window (the page's
    // own script world) and hands its awaited value on, as JSON.
    void evaluate(std::string_view label, std::string const& body, std::function<void(ErrorOr<Json>)> done);

private:
    class Sinks;
    friend struct WebWindow;
    friend class Sinks;

    ErrorOr<WebKitWebContext*> web_context(WindowState const&);
    // Gives the web context's cookies their file, once. Given before the first view is
    // made, it put WebKit's network process to work on the cookie database (on a first
    // start, making it) as the view was made, and the view's making waited some 4 ms
    // more; after the first page's load has begun, the UI thread waits for the web
    // process anyway. No page has run by then, so none has set a cookie that would stay
    // in memory.
    void persist_cookies();
    ErrorOr<void> make_web_context(std::string const& identifier);
    void drain_queue();
    WebWindow* find_window(std::string_view label) const;
    WebWindow* find_window(WebKitWebView*) const;
    void forget_window(std::string const& label);
    void deliver_to_page(std::string const& label, OrderedJson const& message);

    static int drain_queue_callback(void*);

    std::thread::id m_ui_thread;
    GMainLoop* m_loop = nullptr;
    bool m_quit_requested = false;
    App* m_app = nullptr;

    std::mutex m_queue_mutex;
    std::deque<std::function<void()>> m_queue;
    bool m_drain_scheduled = false;
    // While drain_queue() runs the tasks it took (UI thread).
    bool m_draining = false;

    WebKitWebContext* m_web_context = nullptr;
    // Whether the web context has its proxy and media server, which the first window
    // gives it, and whether its cookies have their file.
    bool m_web_context_complete = false;
    bool m_cookies_persisted = false;

    // Carries the pages' asset addresses for their media elements; started with the web
    // context, stopped when the loop ends.
    std::shared_ptr<AssetMediaServer> m_media_server;
    std::optional<std::string> m_context_browser_args;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> m_windows;
    // The labels of live windows, for the sinks on other threads.
    mutable std::mutex m_labels_mutex;
    std::set<std::string, std::less<>> m_labels;

    std::shared_ptr<Sinks> m_sinks;
    std::unique_ptr<DesktopServicesImpl> m_services;
    std::unique_ptr<TestProtocol> m_test_protocol;
    std::unique_ptr<X11WindowService> m_window_service;
};

} // namespace zephrin::shell::gtk
