#pragma once

#include "base/error.h"

#include <optional>
#include <string>

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::shell {
class App;
}

namespace zephrin::notification {

// "send_notification": a desktop notification with an optional route (a click opens the
// main window at that page) and an optional sender picture (kept in the cache folder).
void bind_notification_commands(bridge::Dispatcher&);

// Shows a notification; with a route, clicking it brings the main window forward and
// navigates there. A failure of the clickable form falls back to a plain one after a
// warning line; only a failure of that reaches the caller.
ErrorOr<void> show_os_notification(shell::App&, std::string const& title, std::string const& body,
    std::optional<std::string> const& route, std::string const& picture = {});

} // namespace zephrin::notification
