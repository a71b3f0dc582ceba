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
// thread; the desktop backend does the work on the UI thread.
class Notifier {
public:
    virtual ~Notifier() = default;

    // Whether notifications can be shown at all here.
    virtual bool available() = 0;
    // Shows a notification; the value is the id to close it with.
    virtual ErrorOr<uint32_t> show(NotificationRequest const&) = 0;
    // Shows a notification whose click calls `on_click` on the UI thread. Where clicks
    // cannot be had it is shown like any other.
    virtual ErrorOr<uint32_t> show_clickable(NotificationRequest const& request, std::function<void()> on_click)
    {
        (void)on_click;
        return show(request);
    }
    // Shows a notification and calls `done` with its id, or why it was not shown, once the
    // notification server has answered; `on_click` as for show_clickable, and none makes
    // it a plain one. The desktop backend calls `done` on the UI thread and holds no
    // thread meanwhile; a backend without a server to wait on answers before returning.
    virtual void show_async(
        NotificationRequest const& request, std::function<void()> on_click, std::function<void(ErrorOr<uint32_t>)> done)
    {
        done(on_click ? show_clickable(request, std::move(on_click)) : show(request));
    }
    virtual ErrorOr<void> close(uint32_t id) = 0;
};

// The notifier of the application's backend.
Notifier& notifier(App&);

} // namespace zephrin::shell
