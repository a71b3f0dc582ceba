#pragma once

namespace zephrin::shell {

class DialogHost;
class Notifier;
class TrayHost;

// What a backend that sits on a real desktop offers besides windows. A backend class
// that has these inherits this interface; the shell finds it through the backend, so
// the services exist from the moment the application does.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    virtual TrayHost& tray_host() = 0;
    virtual Notifier& notifier() = 0;
    virtual DialogHost& dialog_host() = 0;
};

} // namespace zephrin::shell
