#pragma once

namespace zephrin::shell {
class App;
class CommandSet;
}

namespace zephrin::notification {

// "send_notification": a desktop notification with an optional route (a click opens the
// main window at that page) and an optional sender picture (kept in the cache folder).
void bind_notification_commands(shell::CommandSet&);

} // namespace zephrin::notification
