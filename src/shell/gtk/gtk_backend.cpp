#include "shell/gtk/gtk_backend.h"

#include "base/json/json_text.h"

#include "base/files/paths.h"
#include "base/json/strict_json.h"
#include "base/log.h"
#include "shell/app.h"
#include "shell/asset_media_server.h"
#include "shell/asset_protocol.h"
#include "shell/assets.h"
#include "shell/bridge_message.h"
#include "shell/gtk/bridge_scripts.h"
#include "shell/gtk/desktop_services_impl.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "shell/gtk/gtk_clipboard.h"
#include "shell/gtk/test_protocol.h"
#include "shell/gtk/webview_routing.h"
#include "shell/gtk/x11_window_service.h"
#include "shell/headless/headless_window_service.h"
#include "shell/messages.h"
#include "shell/origin.h"
#include "shell/webview_downloads.h"
#include "shell/webview_proxy.h"

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace zephrin::shell {

namespace {

    // WebKit shares its rendered pages through DMA-BUF buffers of a GPU render node. Without
    // one (a virtual machine, Xvfb) it would draw nothing at all, so it is told to use its
    // shared-memory path instead, unless the user chose for themselves.
    void choose_web_renderer()
    {
        if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
            return;
        std::error_code error;
        for (auto const& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
            if (entry.path().filename().string().starts_with("renderD"))
                return;
        }
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    }

} // namespace

void prepare_gtk_environment()
{
    choose_web_renderer();
    // GTK sets the user's locale as it starts; set here first, before another thread runs,
    // its own call finds the locale already in place.
    std::setlocale(LC_ALL, "");
}

bool open_gtk_display(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

std::unique_ptr<Backend> make_gtk_backend(bool display_open, std::string const& identifier)
{
    if (!display_open) {
        char const* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "cannot open the display %s: start the program on a desktop, or with --headless\n",
            display && *display ? display : "(DISPLAY is not set)");
        std::fflush(stderr);
        return nullptr;
    }
    auto backend = std::make_unique<gtk::GtkBackend>();
    if (!identifier.empty()) {
        backend->prepare_web_context(identifier);
        // GTK reads its theme's style sheets for the first widget made, which would be the
        // main window's web view; read now, while the start-up still waits for the
        // context thread, they are off the first window's way.
        gtk_settings_get_default();
    }
    return backend;
}

namespace gtk {

    namespace {

#ifdef NDEBUG
        constexpr bool DEVELOPER_TOOLS = false;
#else
        // WebKit's inspector, for the debug builds of developers only: it can read and
        // change everything the pages hold.
        constexpr bool DEVELOPER_TOOLS = true;
#endif

        // Dumped so that the text is also a valid JavaScript literal: ASCII only, so no line
        // separator can end a string early.
        std::string to_script_json(OrderedJson const& value)
        {
            return value.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
        }

        // Whether a text is ASCII alone, a word at a time: the common answer (numbers, ids,
        // ASCII texts) needs no escaping.
        bool ascii_only(std::string_view text)
        {
            constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
            size_t at = 0;
            for (; at + 8 <= text.size(); at += 8) {
                uint64_t word = 0;
                std::memcpy(&word, text.data() + at, 8);
                if (word & HIGH_BITS)
                    return false;
            }
            for (; at < text.size(); ++at) {
                if (static_cast<unsigned char>(text[at]) >= 0x80)
                    return false;
            }
            return true;
        }

        // An answer for the relay as a string of the page's: ASCII, so that an ill-formed
        // byte sequence (turned into \ufffd) never reaches the string's making. A text
        // that is ASCII already (a body's piece as numbers) goes as it is, without a
        // second copy of a few hundred kilobytes.
        JSCValue* answer_value(JSCContext* context, std::string const& text)
        {
            if (ascii_only(text)) {
                // Read as bytes of a known length: the C string form converts the whole
                // text to UTF-16 first, only to find it ASCII.
                GBytes* bytes = g_bytes_new_static(text.data(), text.size());
                JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
                g_bytes_unref(bytes);
                return value;
            }
            return jsc_value_new_string(context, json::escape_non_ascii(text).c_str());
        }

        // What starts an answer of bytes; no JSON text starts so (ui/bridge.js reads it).
        constexpr std::string_view BYTES_ANSWER_MARK = "bytes:";

        // An answer with reads of a body for the frame's relay to keep (relay_script()):
        // the mark, what the relay keeps as JSON ({rid, end}: the end false while the
        // body goes on, true once it has ended, or the text that rejects the read after
        // the piece), a line break, the page's answer, a line break and the next read's
        // answer in Base64, if any. Neither JSON text holds a line break.
        std::string with_held_reads(std::string answer, JsonText::HeldReads held)
        {
            OrderedJson kept = OrderedJson::object();
            kept["rid"] = held.rid;
            if (held.failure)
                kept["end"] = std::move(held.failure->message);
            else
                kept["end"] = held.ended;
            std::string front = "held:" + kept.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
            front += '\n';
            front += answer;
            front += '\n';
            // Written in front of the Base64, in its own buffer, which goes back to the plug-in.
            std::string text = std::move(held.base64);
            text.insert(0, front);
            return text;
        }

        std::string page_address(std::string const& url)
        {
            // A window's address is a path of the program's own interface unless it names a
            // scheme of its own.
            if (url.find("://") != std::string::npos)
                return url;
            return local_url(url);
        }

    } // namespace

    // One native window with its web view. Owned by the backend's table; lives on the UI
    // thread. Its signal handlers point at it, so it disconnects them before it goes.
    struct WebWindow {
        GtkBackend* backend = nullptr;
        std::string label;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;
        // Set while the backend itself destroys the window, so "destroy" is not reported twice.
        bool destroying = false;
        // The window's own geometry as the last two configure events left it, outside the
        // maximised and full-screen states.
        struct Geometry {
            int x = 0;
            int y = 0;
            int width = 0;
            int height = 0;

            bool operator==(Geometry const&) const = default;
        };
        std::optional<Geometry> last_normal;
        std::optional<Geometry> before_last_normal;

        ~WebWindow()
        {
            if (content) {
                g_signal_handlers_disconnect_by_data(content, this);
                g_object_unref(content);
            }
        }

        // Destroys the native window; nothing of it calls back into this object afterwards,
        // even when WebKit keeps the web view alive a little longer.
        void tear_down()
        {
            destroying = true;
            if (view)
                g_signal_handlers_disconnect_by_data(view, this);
            if (window) {
                g_signal_handlers_disconnect_by_data(window, this);
                gtk_widget_destroy(window);
            }
            window = nullptr;
            view = nullptr;
        }

        std::string current_url() const
        {
            char const* uri = view ? webkit_web_view_get_uri(view) : nullptr;
            return uri ? uri : "";
        }

        // The window's place and size as the user or the window manager left them. While
        // it is maximised or full screen its own geometry is kept, for when it leaves
        // those states (and for the saved state, which restores them over it).
        static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer data)
        {
            auto* self = static_cast<WebWindow*>(data);
            App* app = self->backend->app();
            GdkWindow* native = gtk_widget_get_window(widget);
            if (!app || !native)
                return FALSE;
            if (gdk_window_get_state(native) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
                return FALSE;
            // The position below is the frame's, asked of the X server now, while the size
            // is the event's. A loop that runs late handles this event after the window
            // manager has moved on (maximising the window: the frame to the corner, then
            // the window to the whole area), and the two would make a place the window
            // never had. Unless the window and its frame agree with this event now, a
            // later configure event brings what the server has, and nothing is recorded.
            int live_width = 0;
            int live_height = 0;
            gdk_window_get_geometry(native, nullptr, nullptr, &live_width, &live_height);
            if (live_width != event->configure.width || live_height != event->configure.height)
                return FALSE;
            GdkRectangle frame {};
            gdk_window_get_frame_extents(native, &frame);
            // Room for a window manager's borders and title bar.
            constexpr int FRAME_SLACK = 64;
            if (frame.width < live_width || frame.height < live_height || frame.width > live_width + FRAME_SLACK
                || frame.height > live_height + FRAME_SLACK)
                return FALSE;
            // The frame's corner just read is the window's position (what GTK gives for a
            // mapped window); asking again could read a later place than the one checked.
            int x = frame.x;
            int y = frame.y;
            if (!gtk_widget_get_mapped(widget))
                gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
            int width = 0;
            int height = 0;
            gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
            Geometry now { x, y, width, height };
            if (self->last_normal == now)
                return FALSE;
            self->before_last_normal = self->last_normal;
            self->last_normal = now;
            self->record(now);
            return FALSE;
        }

        void record(Geometry const& geometry) const
        {
            if (App* app = backend->app()) {
                app->handle_window_changed(label, [&](WindowState& state) {
                    state.x = geometry.x;
                    state.y = geometry.y;
                    state.width = geometry.width;
                    state.height = geometry.height;
                });
            }
        }

        // A window manager may move a window to the whole work area (or monitor) before it
        // says that the window is now maximised (or full screen); that configure event was
        // not the window's own geometry, and the one before it is put back.
        void forget_state_geometry(GdkWindowState now)
        {
            GdkWindow* native = window ? gtk_widget_get_window(window) : nullptr;
            if (!native || !last_normal || !before_last_normal)
                return;
            GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native);
            if (!monitor)
                return;
            GdkRectangle area;
            if (now & GDK_WINDOW_STATE_FULLSCREEN)
                gdk_monitor_get_geometry(monitor, &area);
            else
                gdk_monitor_get_workarea(monitor, &area);
            // Frame borders, when the window has them, are allowed for.
            constexpr int SLACK = 64;
            auto const& last = *last_normal;
            bool covers = last.x <= area.x + SLACK && last.y <= area.y + SLACK && last.width >= area.width - SLACK
                && last.height >= area.height - SLACK;
            if (!covers)
                return;
            last_normal = before_last_normal;
            before_last_normal.reset();
            record(*last_normal);
        }

        static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
        {
            auto* self = static_cast<WebWindow*>(data);
            App* app = self->backend->app();
            if (!app)
                return FALSE;
            GdkWindowState now = event->new_window_state;
            if ((event->changed_mask & now & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)))
                self->forget_state_geometry(now);
            app->handle_window_changed(self->label, [&](WindowState& state) {
                state.maximized = now & GDK_WINDOW_STATE_MAXIMIZED;
                state.fullscreen = now & GDK_WINDOW_STATE_FULLSCREEN;
                state.minimized = now & GDK_WINDOW_STATE_ICONIFIED;
            });
            return FALSE;
        }

        static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
        {
            auto* self = static_cast<WebWindow*>(data);
            // The window stays; the application decides (it may hide it to the tray).
            // Handled on a later turn of the loop, outside GTK's signal emission.
            std::string label = self->label;
            GtkBackend* backend = self->backend;
            backend->post([backend, label] {
                if (backend->app())
                    backend->app()->handle_close_request(label);
            });
            return TRUE;
        }

        static void on_destroy(GtkWidget*, gpointer data)
        {
            auto* self = static_cast<WebWindow*>(data);
            if (self->destroying)
                return;
            // Destroyed from outside the application (the display went away).
            std::string label = self->label;
            GtkBackend* backend = self->backend;
            if (self->view)
                g_signal_handlers_disconnect_by_data(self->view, self);
            self->window = nullptr;
            self->view = nullptr;
            backend->post([backend, label] {
                backend->forget_window(label);
                if (backend->app())
                    backend->app()->handle_window_destroyed(label);
            });
        }

        static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
        {
            auto* self = static_cast<WebWindow*>(data);
            if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED)
                return;
            if (App* app = self->backend->app())
                app->handle_page_load({ self->label, self->current_url(), event == WEBKIT_LOAD_STARTED });
        }

        static gboolean on_decide_policy(
            WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
        {
            auto* self = static_cast<WebWindow*>(data);
            if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                return FALSE;
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // The application never opens a second web view of its own for a page.
            webkit_policy_decision_ignore(decision);
            if (App* app = self->backend->app())
                route_new_window(*app, self->label, uri ? uri : "");
            return TRUE;
        }

        static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
        {
            auto* self = static_cast<WebWindow*>(data);
            char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (App* app = self->backend->app())
                route_new_window(*app, self->label, uri ? uri : "");
            return nullptr;
        }

        // A message from a frame's relay: {url, message}, where the message is the page's
        // {id, cmd, args}. The answer goes back through `reply` to exactly that frame.
        static gboolean on_bridge_message(
            WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
    };

    // Answers to page calls and channel messages. Answers travel back on the reply of the
    // message that carried the call; channel messages and events are delivered to the top
    // frame of the window's page. Any thread: the work is posted to the UI thread.
    class GtkBackend::Sinks final : public ResponseSink, public ChannelSink {
    public:
        explicit Sinks(GtkBackend& backend)
            : m_backend(backend)
        {
        }

        // UI thread. Takes a reference on the reply and on the context of its value.
        uint64_t register_call(WebKitScriptMessageReply* reply, JSCContext* context, OrderedJson page_id)
        {
            webkit_script_message_reply_ref(reply);
            g_object_ref(context);
            std::lock_guard lock(m_mutex);
            uint64_t call_id = m_next_call_id++;
            m_calls.emplace(call_id, PendingCall { reply, context, std::move(page_id) });
            return call_id;
        }

        void settle(uint64_t call_id, bool ok, JsonText value) override
        {
            PendingCall call;
            {
                std::lock_guard lock(m_mutex);
                auto found = m_calls.find(call_id);
                if (found == m_calls.end())
                    return;
                call = std::move(found->second);
                m_calls.erase(found);
            }
            std::string head = "{\"id\":" + call.page_id.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
            std::string answer;
            if (value.base64 && ok) {
                // As the page's bridge asked: a mark, the head as JSON, a line break and the
                // Base64, which the page decodes natively into an ArrayBuffer.
                head.insert(0, BYTES_ANSWER_MARK);
                head += "}\n";
                answer = std::move(value.text);
                answer.insert(0, head);
            } else {
                // Spliced rather than parsed again: the head goes in front of the value's
                // text, in the buffer the command wrote it in, which usually has the room.
                head += ok ? ",\"ok\":" : ",\"err\":";
                answer = std::move(value.text);
                answer.insert(0, head);
                answer += '}';
            }
            if (value.held && ok)
                answer = with_held_reads(std::move(answer), std::move(*value.held));
            m_backend.run_in_order([reply = call.reply, context = call.context, answer = std::move(answer),
                                       give_back = std::move(value.give_back)]() mutable {
                JSCValue* result = answer_value(context, answer);
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
                // Copied into the page's string: the buffer serves the command's next answer.
                if (give_back)
                    give_back(std::move(answer));
            });
        }

        bool send(uint32_t channel_id, std::string const& window_label, OrderedJson payload) override
        {
            {
                std::lock_guard lock(m_backend.m_labels_mutex);
                if (!m_backend.m_labels.contains(window_label))
                    return false;
            }
            OrderedJson message = OrderedJson::object();
            message["channel"] = channel_id;
            message["payload"] = std::move(payload);
            m_backend.post([backend = &m_backend, window_label, message = std::move(message)] {
                backend->deliver_to_page(window_label, message);
            });
            return true;
        }

    private:
        struct PendingCall {
            WebKitScriptMessageReply* reply = nullptr;
            JSCContext* context = nullptr;
            OrderedJson page_id;
        };

        GtkBackend& m_backend;
        std::mutex m_mutex;
        std::map<uint64_t, PendingCall> m_calls;
        uint64_t m_next_call_id = 1;
    };

    gboolean WebWindow::on_bridge_message(
        WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto* self = static_cast<WebWindow*>(data);
        App* app = self->backend->app();
        if (!app || !jsc_value_is_string(value))
            return FALSE;

        // Read before anything else looks at it, the access check included: the strict
        // reader bounds its nesting and refuses what a relay never posts.
        char* raw = jsc_value_to_string(value);
        auto page = read_page_message(raw ? raw : "");
        std::optional<Json> too_deep_id;
        if (!page && page.error().kind != ErrorKind::InvalidInput)
            too_deep_id = id_of_too_deep_page_message(raw ? raw : "");
        g_free(raw);
        if (!page && page.error().kind != ErrorKind::InvalidInput && !too_deep_id) {
            // Nothing to answer to; once is enough for a page that keeps trying.
            static std::atomic_flag logged;
            if (!logged.test_and_set())
                log::warn("shell", "a page message that cannot be read was refused: {}", page.error().message);
            return FALSE;
        }

        OrderedJson page_id = page ? page->message.id : too_deep_id ? *too_deep_id : Json();
        auto reject_now = [&](std::string text) {
            OrderedJson answer = OrderedJson::object();
            answer["id"] = page_id;
            answer["err"] = std::move(text);
            JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), to_script_json(answer).c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
            return TRUE;
        };
        if (!page)
            return reject_now(page.error().message);
        Json& message = page->message.body;
        if (!message.contains("cmd") || !message["cmd"].is_string())
            return reject_now("\"cmd\" must be a text");

        InvokeCall call;
        call.command = message["cmd"].get<std::string>();
        if (page->message.arguments)
            call.payload = page->message.take_arguments(std::move(page->text));
        else
            call.payload
                = message.contains("args") && !message["args"].is_null() ? std::move(message["args"]) : Json::object();
        call.caller.label = self->label;
        call.caller.url = std::move(page->url);
        call.caller.local = is_local_url(call.caller.url);
        // The program's own bridge asks for bytes as bytes; a page that speaks to the
        // handler itself gets them as numbers, which it reads as ever.
        auto bytes = message.find("bytes");
        BytesForm bytes_form = bytes != message.end() && *bytes == "base64" ? BytesForm::Base64 : BytesForm::Numbers;
        // Every message comes through the frame's relay, which keeps the reads of a body
        // sent ahead with its head.
        call.responder = Responder(self->backend->m_sinks,
            self->backend->m_sinks->register_call(reply, jsc_value_get_context(value), std::move(page_id)), bytes_form,
            true);
        app->handle_invoke(std::move(call));
        return TRUE;
    }

    namespace {

        void add_user_script(WebKitUserContentManager* content, std::string_view source,
            WebKitUserContentInjectedFrames frames, char const* world, char const* const* allow_list)
        {
            std::string text(source);
            WebKitUserScript* script = world ? webkit_user_script_new_for_world(text.c_str(), frames,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow_list, nullptr)
                                             : webkit_user_script_new(text.c_str(), frames,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }

        // The page side of the JS bridge, as the interface ships it; nothing when the program
        // carries no interface (or no bridge in it).
        std::optional<std::string> bridge_source(App& app)
        {
            auto const& assets = app.context().assets;
            if (!assets)
                return std::nullopt;
            AssetResponse response = assets->serve("/bridge.js");
            if (response.status != 200)
                return std::nullopt;
            // A missing file falls back to the start page; only a script is the bridge.
            auto type = response.header("Content-Type");
            if (type && type->find("javascript") != std::string_view::npos)
                return std::move(response.body);
            return std::nullopt;
        }

    } // namespace

    GtkBackend::GtkBackend()
        : m_ui_thread(std::this_thread::get_id())
        , m_loop(g_main_loop_new(nullptr, FALSE))
        , m_sinks(std::make_shared<Sinks>(*this))
        , m_services(std::make_unique<DesktopServicesImpl>(*this))
        , m_window_service(std::make_unique<X11WindowService>(*this))
    {
    }

    GtkBackend::~GtkBackend()
    {
        m_test_protocol.reset();
        m_window_service.reset();
        for (auto& [label, window] : m_windows)
            window->tear_down();
        m_windows.clear();
        if (m_web_context)
            g_object_unref(m_web_context);
        g_main_loop_unref(m_loop);
    }

    void GtkBackend::post(std::function<void()> task)
    {
        bool schedule = false;
        {
            std::lock_guard lock(m_queue_mutex);
            m_queue.push_back(std::move(task));
            schedule = !m_drain_scheduled;
            m_drain_scheduled = true;
        }
        // One idle source drains the queue in order; tasks posted while it runs get the next
        // round, so the windows can redraw in between.
        if (schedule)
            g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue_callback, this, nullptr);
    }

    void GtkBackend::run_in_order(std::function<void()> task)
    {
        if (on_ui_thread() && !m_draining) {
            bool waiting = false;
            {
                std::lock_guard lock(m_queue_mutex);
                waiting = !m_queue.empty();
            }
            if (!waiting)
                return task();
        }
        post(std::move(task));
    }

    int GtkBackend::drain_queue_callback(void* data)
    {
        static_cast<GtkBackend*>(data)->drain_queue();
        return G_SOURCE_REMOVE;
    }

    void GtkBackend::drain_queue()
    {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(m_queue_mutex);
            batch.swap(m_queue);
            m_drain_scheduled = false;
        }
        m_draining = true;
        for (auto& task : batch) {
            // Nothing a task throws may unwind into GLib's C frames.
            try {
                task();
            } catch (std::exception const& exception) {
                log::error("shell", "a task on the UI thread failed: {}", exception.what());
            }
        }
        m_draining = false;
    }

    WindowService& GtkBackend::window_service(App& app)
    {
        if (m_window_service)
            return *m_window_service;
        return headless_window_service(app);
    }

    bool GtkBackend::on_ui_thread() const { return std::this_thread::get_id() == m_ui_thread; }

    void GtkBackend::run(App& app)
    {
        m_app = &app;
        // Before any page can reach the clipboard, so the desktop's one is the one in use.
        install_clipboard(app, make_gtk_clipboard(app));
        if (auto protocol = TestProtocol::from_environment(*this, app))
            m_test_protocol = std::move(protocol);
        if (!m_quit_requested)
            g_main_loop_run(m_loop);
        if (m_media_server) {
            m_media_server->stop();
            m_media_server.reset();
        }
    }

    void GtkBackend::quit()
    {
        m_quit_requested = true;
        if (g_main_loop_is_running(m_loop))
            g_main_loop_quit(m_loop);
    }

    ErrorOr<void> GtkBackend::create_window(WindowState const& state)
    {
        if (m_windows.contains(state.label))
            return make_error(fmt::format("a window with label `{}` already exists", state.label));
        WebKitWebContext* context = TRY(web_context(state));

        auto window = std::make_unique<WebWindow>();
        window->backend = this;
        window->label = state.label;

        // The bridge: the native handler in its own world, the relay beside it in every
        // frame, and in the page's world the shim, then the page side of the bridge for
        // the program's own top-level pages, then the plug-ins' frame scripts.
        window->content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(
            window->content, BRIDGE_HANDLER, BRIDGE_WORLD);
        std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
        g_signal_connect(window->content, signal.c_str(), G_CALLBACK(WebWindow::on_bridge_message), window.get());
        add_user_script(window->content, page_shim_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr, nullptr);
        add_user_script(window->content, relay_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, BRIDGE_WORLD, nullptr);
        if (auto bridge = bridge_source(*m_app)) {
            std::string local_pages = std::string(LOCAL_ORIGIN) + "/*";
            char const* allow[] = { local_pages.c_str(), nullptr };
            add_user_script(window->content, *bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr, allow);
        }
        if (m_media_server) {
            std::string local_pages = std::string(LOCAL_ORIGIN) + "/*";
            char const* allow[] = { local_pages.c_str(), nullptr };
            add_user_script(window->content, media_address_script(m_media_server->origin()),
                WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr, allow);
        }
        for (Plugin* plugin : m_app->plugins()) {
            for (auto const& script : plugin->initialization_scripts())
                add_user_script(window->content, script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr, nullptr);
        }

        window->view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", window->content, nullptr));
        if (DEVELOPER_TOOLS)
            webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(window->view), TRUE);
        g_object_set_data_full(G_OBJECT(window->view), "zephrin-label", new std::string(state.label),
            [](gpointer p) { delete static_cast<std::string*>(p); });

        window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* native = GTK_WINDOW(window->window);
        gtk_window_set_title(native, state.title.c_str());
        gtk_window_set_default_size(
            native, static_cast<int>(std::lround(state.width)), static_cast<int>(std::lround(state.height)));
        gtk_window_set_decorated(native, state.decorations);
        if (state.transparent) {
            // An RGBA visual where the screen has one, and a clear page background, so
            // whatever the page leaves unpainted shows the desktop.
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window->window)))
                gtk_widget_set_visual(window->window, visual);
            gtk_widget_set_app_paintable(window->window, TRUE);
            GdkRGBA clear { 0, 0, 0, 0 };
            webkit_web_view_set_background_color(window->view, &clear);
        }
        // The shadow setting has nothing to do here: an undecorated GTK window on X11 gets no
        // shadow, and a decorated one gets whatever the window manager draws.

        gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
        gtk_widget_show(GTK_WIDGET(window->view));

        g_signal_connect(window->window, "delete-event", G_CALLBACK(WebWindow::on_delete), window.get());
        g_signal_connect(window->window, "destroy", G_CALLBACK(WebWindow::on_destroy), window.get());
        g_signal_connect(window->window, "configure-event", G_CALLBACK(WebWindow::on_configure), window.get());
        g_signal_connect(window->window, "window-state-event", G_CALLBACK(WebWindow::on_window_state), window.get());
        g_signal_connect(window->view, "load-changed", G_CALLBACK(WebWindow::on_load_changed), window.get());
        g_signal_connect(window->view, "decide-policy", G_CALLBACK(WebWindow::on_decide_policy), window.get());
        g_signal_connect(window->view, "create", G_CALLBACK(WebWindow::on_create), window.get());

        // The native window exists from now on, mapped or not.
        gtk_widget_realize(window->window);
        if (state.visible) {
            gtk_widget_show(window->window);
            if (state.focused)
                gtk_window_present(native);
        }

        webkit_web_view_load_uri(window->view, page_address(state.url).c_str());
        persist_cookies();

        {
            std::lock_guard lock(m_labels_mutex);
            m_labels.insert(state.label);
        }
        m_windows.emplace(state.label, std::move(window));
        return {};
    }

    ErrorOr<void> GtkBackend::apply(WindowOp op, WindowState const& state)
    {
        WebWindow* window = find_window(state.label);
        if (!window || !window->window)
            return make_error(messages::window_not_found(state.label));
        GtkWindow* native = GTK_WINDOW(window->window);
        switch (op) {
        case WindowOp::Show:
            gtk_widget_show(window->window);
            break;
        case WindowOp::Hide:
            gtk_widget_hide(window->window);
            break;
        case WindowOp::Minimize:
            gtk_window_iconify(native);
            break;
        case WindowOp::Unminimize:
            gtk_window_deiconify(native);
            break;
        case WindowOp::Focus:
            gtk_window_present(native);
            break;
        case WindowOp::SetTitle:
            gtk_window_set_title(native, state.title.c_str());
            break;
        case WindowOp::SetDecorations:
            gtk_window_set_decorated(native, state.decorations);
            break;
        case WindowOp::SetSize:
            gtk_window_resize(
                native, static_cast<int>(std::lround(state.width)), static_cast<int>(std::lround(state.height)));
            break;
        case WindowOp::SetPosition:
            gtk_window_move(native, static_cast<int>(std::lround(state.x)), static_cast<int>(std::lround(state.y)));
            break;
        case WindowOp::SetMaximized:
            if (state.maximized)
                gtk_window_maximize(native);
            else
                gtk_window_unmaximize(native);
            break;
        case WindowOp::SetFullscreen:
            if (state.fullscreen)
                gtk_window_fullscreen(native);
            else
                gtk_window_unfullscreen(native);
            break;
        case WindowOp::OpenDevtools:
            if (DEVELOPER_TOOLS)
                webkit_web_inspector_show(webkit_web_view_get_inspector(window->view));
            break;
        case WindowOp::Destroy:
            window->tear_down();
            forget_window(state.label);
            break;
        default:
            // Operations with no meaning on this desktop are accepted and do nothing.
            break;
        }
        return {};
    }

    void GtkBackend::forget_window(std::string const& label)
    {
        {
            std::lock_guard lock(m_labels_mutex);
            m_labels.erase(label);
        }
        m_windows.erase(label);
    }

    WebWindow* GtkBackend::find_window(std::string_view label) const
    {
        auto found = m_windows.find(label);
        return found == m_windows.end() ? nullptr : found->second.get();
    }

    GtkWidget* GtkBackend::native_window(std::string_view label) const
    {
        WebWindow* window = find_window(label);
        return window ? window->window : nullptr;
    }

    bool GtkBackend::window_mapped(std::string_view label) const
    {
        GtkWidget* window = native_window(label);
        return window && gtk_widget_get_mapped(window);
    }

    void GtkBackend::deliver_to_page(std::string const& label, OrderedJson const& message)
    {
        WebWindow* window = find_window(label);
        if (!window || !window->view)
            return;
        // Only the program's own pages hear from it: a page from elsewhere that defines a
        // receive function of the same name gets nothing.
        if (!is_local_url(window->current_url()))
            return;
        std::string script = receive_script(to_script_json(message));
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
            nullptr, nullptr, nullptr, nullptr);
    }

    void GtkBackend::deliver_event(std::string_view window_label, std::string_view event, OrderedJson const& payload)
    {
        OrderedJson message = OrderedJson::object();
        message["event"] = event;
        message["payload"] = payload;
        deliver_to_page(std::string(window_label), message);
        if (m_test_protocol)
            m_test_protocol->mirror_event(window_label, event, payload);
    }

    std::shared_ptr<ResponseSink> GtkBackend::response_sink() { return m_sinks; }

    std::shared_ptr<ChannelSink> GtkBackend::channel_sink() { return m_sinks; }

    bool GtkBackend::tray_available() const { return m_services->tray_available(); }

    ErrorOr<ScreenGeometry> GtkBackend::screen_geometry(std::string_view label) const
    {
        WebWindow* window = find_window(label);
        if (!window || !window->window)
            return make_error(messages::window_not_found(label));
        GdkWindow* native = gtk_widget_get_window(window->window);
        if (!native)
            return make_error("the platform gives no native handle for the window");
        // GDK counts in logical pixels; the answer is in physical ones.
        int scale = gdk_window_get_scale_factor(native);
        ScreenGeometry geometry;
        int x = 0;
        int y = 0;
        gdk_window_get_origin(native, &x, &y);
        geometry.client_bottom = (y + gdk_window_get_height(native)) * scale;
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native)) {
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            geometry.work_area_bottom = (area.y + area.height) * scale;
        }
        // X11 desktops publish no place of an auto-hiding panel that a client could read;
        // the work area already leaves out the panels that stay.
        return geometry;
    }

    TrayHost& GtkBackend::tray_host() { return m_services->tray_host(); }

    Notifier& GtkBackend::notifier() { return m_services->notifier(); }

    DialogHost& GtkBackend::dialog_host() { return m_services->dialog_host(); }

    ApplicationLauncher* GtkBackend::application_launcher() { return m_services.get(); }

    namespace {

        struct Evaluation {
            std::function<void(ErrorOr<Json>)> done;
        };

        void on_evaluated(GObject* source, GAsyncResult* result, gpointer data)
        {
            std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
            GError* error = nullptr;
            JSCValue* value
                = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::string text = error ? error->message : "the script failed";
                if (error)
                    g_error_free(error);
                evaluation->done(make_error(std::move(text)));
                return;
            }
            Json json;
            if (!jsc_value_is_undefined(value)) {
                // The page's value, so read within the nesting limit like its messages.
                char* text = jsc_value_to_json(value, 0);
                auto parsed = json::parse_text(text ? text : "null");
                g_free(text);
                json = parsed ? std::move(*parsed) : Json();
            }
            g_object_unref(value);
            evaluation->done(std::move(json));
        }

    } // namespace

    void GtkBackend::evaluate(std::string_view label, std::string const& body, std::function<void(ErrorOr<Json>)> done)
    {
        WebWindow* window = find_window(label);
        if (!window || !window->view)
            return done(make_error(messages::window_not_found(label)));
        auto* evaluation = new Evaluation { std::move(done) };
        webkit_web_view_call_async_javascript_function(window->view, body.c_str(), static_cast<gssize>(body.size()),
            nullptr, nullptr, nullptr, nullptr, on_evaluated, evaluation);
    }

} // namespace gtk

} // namespace zephrin::shell
