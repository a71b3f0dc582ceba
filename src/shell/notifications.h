#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zephrin::shell {

class App;

struct NotificationRequest {
    std::string title;
    std::string body;
    // A themed icon name, or an absolute path to a picture; empty takes none.
    std::string icon;
};

// Desktop notifications (org.freedesktop.Notifications on the desktop backend). Any
// thread. Every call answers through its completion, exactly once, and none waits: a
// notification server may take a call and never answer, so the desktop backend asks it
// without holding a thread, calls the completion on the UI thread once it has answered,
// and gives up after a time-out of its own. A backend without a server to wait on (the
// harness) answers before returning.
class Notifier {
public:
    virtual ~Notifier() = default;

    // Whether notifications can be shown here: false where there is no server, or where
    // it does not answer in time.
    virtual void available(std::function<void(bool)> done) = 0;
    // Shows a notification and gives its id (to close it with), or why it was not shown.
    // `on_click` is called on the UI thread when the notification's body is clicked; none
    // makes it a plain one, and where clicks cannot be had it is shown like any other.
    virtual void show(
        NotificationRequest const& request, std::function<void()> on_click, std::function<void(ErrorOr<uint32_t>)> done)
        = 0;
    // Closes a notification this notifier showed.
    virtual void close(uint32_t id, std::function<void(ErrorOr<void>)> done) = 0;
};

// The notifier of the application's backend.
Notifier& notifier(App&);

} // namespace zephrin::shell
