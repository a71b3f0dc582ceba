#pragma once

#include "base/json/json.h"
#include "shell/desktop_services.h"
#include "shell/dialogs.h"
#include "shell/notifications.h"
#include "shell/tray.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace zephrin::shell {

// The desktop services of the harness. The tray is a record (its items are clicked by
// the tray module's own "tray_click" control), notifications are recorded, and dialogs
// take their answers from a queue the harness fills. Harness controls, registered when
// the services are made:
//   "tray_menu" {tray?}          the tray's id, tooltip, icon and items, or null;
//   "notifications"              every notification shown, in order;
//   "notification_click" {notification}
//                                clicks the notification of that id, when it takes clicks;
//   "dialog_answer" {answer}     queues the answer of the next dialog: an array of
//                                paths or null for a file dialog, a button label or
//                                null for a message dialog; {error} makes it fail;
//   "dialogs"                    every dialog asked for, in order;
//   "known_applications" {scheme|type, applications}
//                                sets the ids of the desktop applications registered
//                                for a scheme ("https" stands for the type
//                                "x-scheme-handler/https") or a content type, and
//                                answers every type's list; without `applications` it
//                                only answers;
//   "launched_applications"      every application launched, in order, as
//                                {application, type, target}.
// A dialog with no queued answer is cancelled. No application is registered until the
// harness registers one; a file's content type is "inode/directory" for a folder and
// "application/octet-stream" for any other file. Thread-safe.
class HeadlessDesktopServices final : public DesktopServices,
                                      public TrayHost,
                                      public Notifier,
                                      public DialogHost,
                                      public ApplicationLauncher,
                                      public std::enable_shared_from_this<HeadlessDesktopServices> {
public:
    HeadlessDesktopServices();

    TrayHost& tray_host() override { return *this; }
    Notifier& notifier() override { return *this; }
    DialogHost& dialog_host() override { return *this; }
    ApplicationLauncher* application_launcher() override { return this; }

    ErrorOr<std::shared_ptr<TrayIcon>> create_tray(App&, TrayOptions) override;

    // Recorded at once, so each completion runs before the call returns.
    void available(std::function<void(bool)> done) override { done(true); }
    void show(NotificationRequest const& request, std::function<void()> on_click,
        std::function<void(ErrorOr<uint32_t>)> done) override
    {
        done(record_notification(request, std::move(on_click)));
    }
    void close(uint32_t id, std::function<void(ErrorOr<void>)> done) override { done(close_recorded(id)); }

    void pick_files(App&, FileDialogOptions, std::function<void(FileDialogAnswer)>) override;
    void show_message(App&, MessageDialogOptions, std::function<void(MessageDialogAnswer)>) override;

    std::optional<std::string> content_type(std::filesystem::path const&) override;
    std::vector<std::string> applications_for(std::string const& type) override;
    ErrorOr<void> launch(std::string const& type, std::string const& id, std::string const& target) override;

    // Registers the harness controls; called once by headless_desktop_services().
    void register_controls(App&);

private:
    class HeadlessTray;
    ErrorOr<uint32_t> record_notification(NotificationRequest const&, std::function<void()> on_click);
    ErrorOr<void> close_recorded(uint32_t id);
    Json take_scripted_answer();

    std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<HeadlessTray>, std::less<>> m_trays;
    Json m_notifications = Json::array();
    std::map<uint32_t, std::function<void()>> m_clicks;
    uint32_t m_next_notification_id = 1;
    std::deque<Json> m_answers;
    Json m_dialogs = Json::array();
    std::map<std::string, std::vector<std::string>, std::less<>> m_applications;
    Json m_launched = Json::array();
};

// The application's headless services, made on first use and kept as managed state.
HeadlessDesktopServices& headless_desktop_services(App&);

} // namespace zephrin::shell
