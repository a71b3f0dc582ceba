#pragma once

#include "shell/desktop_services.h"
#include "shell/dialogs.h"
#include "shell/notifications.h"
#include "shell/tray.h"

#include <map>
#include <memory>
#include <mutex>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace zephrin::shell::gtk {

class GtkBackend;

// The tray (a StatusNotifierItem through ayatana-appindicator), notifications (calls to
// org.freedesktop.Notifications on the session bus),
// dialogs (the GTK file chooser and message dialogs) and the launching of desktop
// applications (GIO's registry of desktop entries) of the desktop backend. Their GTK and
// D-Bus work happens on the UI thread; the public calls may come from any thread.
class DesktopServicesImpl final : public TrayHost, public Notifier, public DialogHost, public ApplicationLauncher {
public:
    explicit DesktopServicesImpl(GtkBackend&);
    ~DesktopServicesImpl() override;

    TrayHost& tray_host() { return *this; }
    Notifier& notifier() { return *this; }
    DialogHost& dialog_host() { return *this; }

    // A tray icon shows only where something hosts it: a StatusNotifierItem watcher on
    // the session bus, or an XEmbed system tray on the screen.
    bool tray_available() const;

    ErrorOr<std::shared_ptr<TrayIcon>> create_tray(App&, TrayOptions) override;

    // Calls to the notification server, asynchronous on the session bus: each completion
    // runs on the UI thread once the server has answered, or fails after a time-out of
    // our own, so a server that takes a call and never answers holds neither the UI loop
    // nor a thread.
    void available(std::function<void(bool)> done) override;
    void show(NotificationRequest const&, std::function<void()> on_click,
        std::function<void(ErrorOr<uint32_t>)> done) override;
    void close(uint32_t id, std::function<void(ErrorOr<void>)> done) override;

    void pick_files(App&, FileDialogOptions, std::function<void(FileDialogAnswer)>) override;
    void show_message(App&, MessageDialogOptions, std::function<void(MessageDialogAnswer)>) override;

    // GIO's content type of the file (sniffed where its name does not tell).
    std::optional<std::string> content_type(std::filesystem::path const&) override;
    // The desktop entries GIO lists for the type, recommended and fallback ones alike.
    std::vector<std::string> applications_for(std::string const& type) override;
    // Launched by GIO from the desktop entry (its Exec line, or D-Bus activation), with a
    // launch context of the display for start-up notification. GIO reaps what it starts:
    // no child of ours is left to wait for.
    ErrorOr<void> launch(std::string const& type, std::string const& id, std::string const& target) override;

private:
    // UI thread. The session bus with the server's signals subscribed, or null where
    // there is no bus.
    GDBusConnection* notification_bus();
    void notification_signal(char const* signal, GVariant* parameters);

    GtkBackend& m_backend;
    // UI thread.
    // The notifications shown and not yet closed, by id, with their click (or none).
    std::map<uint32_t, std::function<void()>> m_sent;
    GDBusConnection* m_bus = nullptr;
    unsigned m_signals = 0;
    // Cancelled when the services go, ending the calls still waiting for the server.
    GCancellable* m_cancellable = nullptr;
    // Pending calls hold it weakly: one answered after this is gone finds it expired.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace zephrin::shell::gtk
