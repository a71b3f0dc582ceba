#pragma once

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

} // namespace zephrin::notification
