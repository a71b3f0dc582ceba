#include "shell/gtk/desktop_services_impl.h"

#include "base/log.h"
#include "base/process/shared_library.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend_impl.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace zephrin::shell::gtk {

namespace {

    // Whether a session bus is there to ask, without letting GLib start one of its own
    // (it would, through X11 autolaunch, when nothing names a bus).
    bool session_bus_configured()
    {
        if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
            return true;
        char const* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code error;
        return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
    }

    // The session bus, connected once and held for the program's life. GLib shares one
    // connection per bus among all its users while any of them holds it, and a g_bus_get
    // on one thread while another drops the last reference can be handed the connection
    // that is being finalised: the tray's indicator, which asks for the bus on the UI
    // thread while the tray check below let go of it on a worker, then got a dead
    // connection and never showed. Any thread.
    GDBusConnection* session_bus()
    {
        static GDBusConnection* const bus = []() -> GDBusConnection* {
            if (!session_bus_configured())
                return nullptr;
            GError* error = nullptr;
            GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            g_clear_error(&error);
            return connection;
        }();
        return bus;
    }

    bool status_notifier_watcher_present()
    {
        GDBusConnection* bus = session_bus();
        if (!bus)
            return false;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            return false;
        }
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    // UI thread.
    bool xembed_tray_present()
    {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display))
            return false;
        Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
        std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
        Atom selection = XInternAtom(xdisplay, name.c_str(), False);
        return XGetSelectionOwner(xdisplay, selection) != None;
    }

    // The indicator library, opened with the first tray rather than linked: it brings
    // four libraries of its own (ido, indicator, two of dbusmenu) that the loader would
    // otherwise map and relocate before main on every start. Only its types and
    // constants come from the header.
    struct IndicatorLibrary {
        decltype(&app_indicator_new) create;
        decltype(&app_indicator_set_status) set_status;
        decltype(&app_indicator_set_icon_theme_path) set_icon_theme_path;
        decltype(&app_indicator_set_title) set_title;
        decltype(&app_indicator_set_icon_full) set_icon_full;
        decltype(&app_indicator_set_menu) set_menu;
    };

    constexpr char const* INDICATOR_LIBRARY = "libayatana-appindicator3.so.1";

    ErrorOr<IndicatorLibrary> open_indicator_library(std::string const& name)
    {
        auto library = TRY(SharedLibrary::open(name));
        // The header's declaration gives each function's type, so a mismatch fails to build.
#define ZEPHRIN_INDICATOR_FUNCTION(name) TRY(library.function<decltype(name)>(#name))
        return IndicatorLibrary {
            .create = ZEPHRIN_INDICATOR_FUNCTION(app_indicator_new),
            .set_status = ZEPHRIN_INDICATOR_FUNCTION(app_indicator_set_status),
            .set_icon_theme_path = ZEPHRIN_INDICATOR_FUNCTION(app_indicator_set_icon_theme_path),
            .set_title = ZEPHRIN_INDICATOR_FUNCTION(app_indicator_set_title),
            .set_icon_full = ZEPHRIN_INDICATOR_FUNCTION(app_indicator_set_icon_full),
            .set_menu = ZEPHRIN_INDICATOR_FUNCTION(app_indicator_set_menu),
        };
#undef ZEPHRIN_INDICATOR_FUNCTION
    }

    // Opened once; a failure is kept too, so each later tray reports the same reason
    // without asking the loader again. ZEPHRIN_INDICATOR_LIBRARY names another file, so
    // a test can start the program with the library missing.
    ErrorOr<IndicatorLibrary> const& indicator_library()
    {
        static ErrorOr<IndicatorLibrary> const library = [] {
            char const* name = std::getenv("ZEPHRIN_INDICATOR_LIBRARY");
            return open_indicator_library(name && *name ? name : INDICATOR_LIBRARY);
        }();
        return library;
    }

    GtkWindow* parent_of(GtkBackend& backend, std::optional<std::string> const& label)
    {
        if (!label)
            return nullptr;
        GtkWidget* window = backend.native_window(*label);
        return window ? GTK_WINDOW(window) : nullptr;
    }

    // A tray icon with its menu. The indicator is made, changed and released on the UI
    // thread; the menu's items call back through a weak pointer, so a click that races the
    // tray's end does nothing.
    class GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
    public:
        GtkTray(IndicatorLibrary const& library, GtkBackend& backend, App& app, TrayOptions options)
            : m_library(library)
            , m_backend(backend)
            , m_app(app)
            , m_on_menu_item(std::move(options.on_menu_item))
            , m_id(std::move(options.id))
            , m_tooltip(std::move(options.tooltip))
            , m_icon(std::move(options.icon))
            , m_menu(std::move(options.menu))
        {
        }

        ~GtkTray() override
        {
            AppIndicator* indicator = m_indicator;
            if (!indicator)
                return;
            m_backend.post([indicator, set_status = m_library.set_status] {
                set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
                g_object_unref(indicator);
            });
        }

        // UI thread.
        void make()
        {
            std::string id = m_app.config().identifier + "." + m_id;
            m_indicator = m_library.create(id.c_str(), icon_name().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            apply_icon_theme_path();
            m_library.set_title(m_indicator, m_tooltip.c_str());
            build_menu();
            m_library.set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
        }

        ErrorOr<void> set_menu(std::vector<TrayMenuItem> menu) override
        {
            m_backend.post([self = shared_from_this(), menu = std::move(menu)]() mutable {
                self->m_menu = std::move(menu);
                self->build_menu();
            });
            return {};
        }

        ErrorOr<void> set_tooltip(std::string tooltip) override
        {
            m_backend.post([self = shared_from_this(), tooltip = std::move(tooltip)]() mutable {
                self->m_tooltip = std::move(tooltip);
                self->m_library.set_title(self->m_indicator, self->m_tooltip.c_str());
            });
            return {};
        }

        ErrorOr<void> set_icon(std::string icon) override
        {
            m_backend.post([self = shared_from_this(), icon = std::move(icon)]() mutable {
                self->m_icon = std::move(icon);
                self->apply_icon_theme_path();
                self->m_library.set_icon_full(self->m_indicator, self->icon_name().c_str(), self->m_tooltip.c_str());
            });
            return {};
        }

    private:
        struct ItemData {
            std::weak_ptr<GtkTray> tray;
            std::string id;
        };

        // A picture given by its path is offered as a themed name in its own folder: the
        // StatusNotifierItem carries an icon name and a theme path, and the panel loads
        // the file at whatever size it draws.
        std::string icon_name() const
        {
            if (m_icon.empty())
                return "application-x-executable";
            std::filesystem::path path(m_icon);
            return path.is_absolute() ? path.stem().string() : m_icon;
        }

        void apply_icon_theme_path()
        {
            std::filesystem::path path(m_icon);
            if (path.is_absolute())
                m_library.set_icon_theme_path(m_indicator, path.parent_path().c_str());
        }

        void build_menu()
        {
            GtkWidget* menu = gtk_menu_new();
            for (auto const& item : m_menu) {
                GtkWidget* entry = item.kind == TrayMenuItem::Kind::Separator
                    ? gtk_separator_menu_item_new()
                    : gtk_menu_item_new_with_label(item.text.c_str());
                if (item.kind == TrayMenuItem::Kind::Action) {
                    gtk_widget_set_sensitive(entry, item.enabled);
                    g_signal_connect_data(
                        entry, "activate", G_CALLBACK(on_activate), new ItemData { weak_from_this(), item.id },
                        [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            }
            gtk_widget_show_all(menu);
            m_library.set_menu(m_indicator, GTK_MENU(menu));
        }

        static void on_activate(GtkMenuItem*, gpointer data)
        {
            auto* item = static_cast<ItemData*>(data);
            auto tray = item->tray.lock();
            if (tray && tray->m_on_menu_item)
                tray->m_on_menu_item(tray->m_app, item->id);
        }

        IndicatorLibrary const& m_library;
        GtkBackend& m_backend;
        App& m_app;
        std::function<void(App&, std::string const&)> m_on_menu_item;
        // UI thread.
        std::string m_id;
        std::string m_tooltip;
        std::string m_icon;
        std::vector<TrayMenuItem> m_menu;
        AppIndicator* m_indicator = nullptr;
    };

} // namespace

DesktopServicesImpl::DesktopServicesImpl(GtkBackend& backend)
    : m_backend(backend)
    , m_cancellable(g_cancellable_new())
{
}

DesktopServicesImpl::~DesktopServicesImpl()
{
    // Calls still waiting for the server end now: each completion runs with the
    // cancellation if the UI loop turns again, and nothing of ours is touched by it.
    g_cancellable_cancel(m_cancellable);
    g_object_unref(m_cancellable);
    if (m_bus && m_signals)
        g_dbus_connection_signal_unsubscribe(m_bus, m_signals);
}

bool DesktopServicesImpl::tray_available() const
{
    if (status_notifier_watcher_present())
        return true;
    return run_on_ui(m_backend, [] { return xembed_tray_present(); });
}

ErrorOr<std::shared_ptr<TrayIcon>> DesktopServicesImpl::create_tray(App& app, TrayOptions options)
{
    if (!tray_available())
        return make_error("no StatusNotifierItem host or system tray on this desktop");
    auto const& library = indicator_library();
    if (!library)
        return make_error(library.error());
    auto tray = std::make_shared<GtkTray>(*library, m_backend, app, std::move(options));
    run_on_ui(m_backend, [&] { tray->make(); });
    return tray;
}

namespace {

    constexpr char const* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
    constexpr char const* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
    // Well under the bus's own 25 s, after which a server that never answers fails the
    // call with the same error: a page waits for the answer.
    constexpr int NOTIFY_TIMEOUT_MS = 5000;

    // Gets the server's reply, or the error that ended the call, on the UI thread.
    using ServerReply = std::function<void(GVariant* reply, GError* error)>;

    std::string error_text(GError* error) { return error ? error->message : "unknown error"; }

    // Calls a method of the notification server. The call holds no thread while the
    // server thinks: its reply comes back through the UI loop, or our time-out or the
    // cancellable ends it there.
    void call_server(GDBusConnection* bus, GCancellable* cancellable, char const* method, GVariant* parameters,
        GVariantType const* reply_type, ServerReply reply)
    {
        g_dbus_connection_call(
            bus, NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME, method, parameters, reply_type,
            G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<ServerReply> reply(static_cast<ServerReply*>(data));
                GError* error = nullptr;
                GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                (*reply)(value, error);
                if (value)
                    g_variant_unref(value);
                g_clear_error(&error);
            },
            new ServerReply(std::move(reply)));
    }

} // namespace

GDBusConnection* DesktopServicesImpl::notification_bus()
{
    if (m_bus)
        return m_bus;
    // The connection to the local bus daemon, which answers at once; the notification
    // server behind it is what may not.
    m_bus = session_bus();
    if (!m_bus)
        return nullptr;
    m_signals = g_dbus_connection_signal_subscribe(
        m_bus, nullptr, NOTIFICATIONS_NAME, nullptr, NOTIFICATIONS_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, char const*, char const*, char const*, char const* signal, GVariant* parameters,
             gpointer data) { static_cast<DesktopServicesImpl*>(data)->notification_signal(signal, parameters); },
        this, nullptr);
    return m_bus;
}

void DesktopServicesImpl::notification_signal(char const* signal, GVariant* parameters)
{
    std::string_view name = signal;
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        char const* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        auto found = m_sent.find(id);
        // A copy: the click may show or close notifications, changing the map.
        if (found != m_sent.end() && found->second && std::string_view(action) == "default") {
            auto click = found->second;
            click();
        }
    } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        m_sent.erase(id);
    }
}

void DesktopServicesImpl::available(std::function<void(bool)> done)
{
    m_backend.post([this, done = std::move(done)]() mutable {
        GDBusConnection* bus = notification_bus();
        if (!bus)
            return done(false);
        // A server that answers is one that shows notifications; what it says of itself
        // does not matter.
        call_server(bus, m_cancellable, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
            [done = std::move(done)](GVariant* reply, GError*) { done(reply != nullptr); });
    });
}

void DesktopServicesImpl::show(
    NotificationRequest const& request, std::function<void()> on_click, std::function<void(ErrorOr<uint32_t>)> done)
{
    m_backend.post([this, request, on_click = std::move(on_click), done = std::move(done)]() mutable {
        GDBusConnection* bus = notification_bus();
        if (!bus)
            return done(make_error("no notification service: there is no session bus"));
        auto* app = m_backend.app();
        std::string app_name = app ? app->config().product_name : "Zephrin";
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        if (on_click) {
            // The default action is what a click on the notification's body invokes.
            g_variant_builder_add(&actions, "s", "default");
            g_variant_builder_add(&actions, "s", "Apri");
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, request.icon.c_str(),
            request.title.c_str(), request.body.c_str(), &actions, &hints, -1);
        call_server(bus, m_cancellable, "Notify", parameters, G_VARIANT_TYPE("(u)"),
            [this, alive = std::weak_ptr<int>(m_alive), on_click = std::move(on_click), done = std::move(done)](
                GVariant* reply, GError* error) mutable {
                if (!reply)
                    return done(make_error("could not show the notification: " + error_text(error)));
                guint32 id = 0;
                g_variant_get(reply, "(u)", &id);
                if (!alive.expired())
                    m_sent[id] = std::move(on_click);
                done(id);
            });
    });
}

void DesktopServicesImpl::close(uint32_t id, std::function<void(ErrorOr<void>)> done)
{
    m_backend.post([this, id, done = std::move(done)]() mutable {
        // The server forgets a notification once it is closed, and so do we (its signal).
        if (!m_sent.contains(id) || !m_bus)
            return done(make_error(fmt::format("no notification with id {}", id)));
        call_server(m_bus, m_cancellable, "CloseNotification", g_variant_new("(u)", id), nullptr,
            [done = std::move(done)](GVariant* reply, GError* error) {
                if (!reply)
                    return done(make_error("could not close the notification: " + error_text(error)));
                done({});
            });
    });
}

std::optional<std::string> DesktopServicesImpl::content_type(std::filesystem::path const& path)
{
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    GFileInfo* info
        = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, &error);
    g_object_unref(file);
    if (!info) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::optional<std::string> type;
    if (char const* text = g_file_info_get_content_type(info))
        type = text;
    g_object_unref(info);
    return type;
}

std::vector<std::string> DesktopServicesImpl::applications_for(std::string const& type)
{
    // GIO's registry of desktop entries is safe to read from any thread.
    std::vector<std::string> ids;
    GList* list = g_app_info_get_all_for_type(type.c_str());
    for (GList* entry = list; entry; entry = entry->next) {
        if (char const* id = g_app_info_get_id(G_APP_INFO(entry->data)))
            ids.emplace_back(id);
    }
    g_list_free_full(list, g_object_unref);
    return ids;
}

ErrorOr<void> DesktopServicesImpl::launch(std::string const& type, std::string const& id, std::string const& target)
{
    return run_on_ui(m_backend, [&]() -> ErrorOr<void> {
        // Found again among the type's applications: only a registered handler is launched.
        GAppInfo* application = nullptr;
        GList* list = g_app_info_get_all_for_type(type.c_str());
        for (GList* entry = list; entry && !application; entry = entry->next) {
            char const* entry_id = g_app_info_get_id(G_APP_INFO(entry->data));
            if (entry_id && id == entry_id)
                application = G_APP_INFO(g_object_ref(entry->data));
        }
        g_list_free_full(list, g_object_unref);
        if (!application)
            return make_error(fmt::format("no application {} for {}", id, type));

        GdkDisplay* display = gdk_display_get_default();
        GAppLaunchContext* context
            = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
        GError* error = nullptr;
        gboolean launched = FALSE;
        if (target.starts_with('/')) {
            GFile* file = g_file_new_for_path(target.c_str());
            GList files { file, nullptr, nullptr };
            launched = g_app_info_launch(application, &files, context, &error);
            g_object_unref(file);
        } else {
            GList uris { const_cast<char*>(target.c_str()), nullptr, nullptr };
            launched = g_app_info_launch_uris(application, &uris, context, &error);
        }
        if (context)
            g_object_unref(context);
        g_object_unref(application);
        if (!launched) {
            std::string text = error ? error->message : "unknown error";
            g_clear_error(&error);
            return make_error(fmt::format("could not launch {}: {}", id, text));
        }
        return {};
    });
}

void DesktopServicesImpl::pick_files(App&, FileDialogOptions options, std::function<void(FileDialogAnswer)> done)
{
    m_backend.post([this, options = std::move(options), done = std::move(done)]() mutable {
        GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
        char const* accept = "_Open";
        if (options.kind == FileDialogOptions::Kind::OpenFolder) {
            action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
            accept = "_Select";
        } else if (options.kind == FileDialogOptions::Kind::Save) {
            action = GTK_FILE_CHOOSER_ACTION_SAVE;
            accept = "_Save";
        }
        GtkFileChooserNative* chooser
            = gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                parent_of(m_backend, options.parent_window), action, accept, "_Cancel");
        GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), options.parent_window.has_value());
        gtk_file_chooser_set_select_multiple(files,
            options.kind != FileDialogOptions::Kind::Save
                && options.selection == FileDialogOptions::Selection::Multiple);
        if (options.kind == FileDialogOptions::Kind::Save)
            gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
        if (options.default_path) {
            std::error_code error;
            auto const& path = *options.default_path;
            if (std::filesystem::is_directory(path, error)) {
                gtk_file_chooser_set_current_folder(files, path.c_str());
            } else if (options.kind == FileDialogOptions::Kind::Save) {
                if (path.has_parent_path())
                    gtk_file_chooser_set_current_folder(files, path.parent_path().c_str());
                gtk_file_chooser_set_current_name(files, path.filename().c_str());
            } else if (path.has_parent_path()) {
                gtk_file_chooser_set_current_folder(files, path.parent_path().c_str());
            }
        }
        for (auto const& filter : options.filters) {
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
            for (auto const& extension : filter.extensions)
                gtk_file_filter_add_pattern(gtk_filter, extension == "*" ? "*" : ("*." + extension).c_str());
            gtk_file_chooser_add_filter(files, gtk_filter);
        }

        auto* callback = new std::function<void(FileDialogAnswer)>(std::move(done));
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            std::unique_ptr<std::function<void(FileDialogAnswer)>> answer(
                static_cast<std::function<void(FileDialogAnswer)>*>(data));
            std::optional<std::vector<std::filesystem::path>> picked;
            if (response == GTK_RESPONSE_ACCEPT) {
                picked.emplace();
                GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                for (GSList* entry = list; entry; entry = entry->next) {
                    picked->emplace_back(static_cast<char*>(entry->data));
                    g_free(entry->data);
                }
                g_slist_free(list);
            }
            g_object_unref(dialog);
            (*answer)(std::move(picked));
        }),
            callback);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void DesktopServicesImpl::show_message(
    App&, MessageDialogOptions options, std::function<void(MessageDialogAnswer)> done)
{
    m_backend.post([this, options = std::move(options), done = std::move(done)]() mutable {
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (options.kind == MessageDialogOptions::Kind::Warning)
            type = GTK_MESSAGE_WARNING;
        else if (options.kind == MessageDialogOptions::Kind::Error)
            type = GTK_MESSAGE_ERROR;
        GtkWindow* parent = parent_of(m_backend, options.parent_window);
        GtkWidget* dialog = gtk_message_dialog_new(parent,
            parent ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0), type,
            GTK_BUTTONS_NONE, "%s", options.message.c_str());
        if (!options.title.empty())
            gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
        if (options.buttons.empty())
            options.buttons.push_back("Ok");
        for (size_t i = 0; i < options.buttons.size(); ++i)
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.buttons[i].c_str(), static_cast<gint>(i));
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);

        struct Pending {
            std::vector<std::string> buttons;
            std::function<void(MessageDialogAnswer)> done;
        };
        auto* pending = new Pending { std::move(options.buttons), std::move(done) };
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            std::unique_ptr<Pending> answer(static_cast<Pending*>(data));
            std::optional<std::string> chosen;
            if (response >= 0 && static_cast<size_t>(response) < answer->buttons.size())
                chosen = answer->buttons[static_cast<size_t>(response)];
            gtk_widget_destroy(GTK_WIDGET(dialog));
            answer->done(std::move(chosen));
        }),
            pending);
        gtk_widget_show(dialog);
    });
}

} // namespace zephrin::shell::gtk
