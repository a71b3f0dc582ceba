#include "shell/desktop_services.h"

#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/headless/headless_desktop_services.h"
#include "shell/notifications.h"
#include "shell/tray.h"

namespace zephrin::shell {

namespace {

    DesktopServices& services_of(App& app)
    {
        if (auto* services = dynamic_cast<DesktopServices*>(&app.backend()))
            return *services;
        return headless_desktop_services(app);
    }

} // namespace

ErrorOr<std::shared_ptr<Tray>> create_tray(App& app, TrayOptions options)
{
    return services_of(app).tray_host().create_tray(app, std::move(options));
}

Notifier& notifier(App& app) { return services_of(app).notifier(); }

DialogHost& dialogs(App& app) { return services_of(app).dialog_host(); }

} // namespace zephrin::shell
