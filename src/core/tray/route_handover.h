#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zephrin::shell {
class App;
}

namespace zephrin::tray {

// Routes of tray entries and notification clicks, held until the interface can
// navigate. Before the interface says it is ready only the latest route is kept; after,
// routes go out at once as "tray:navigate". Managed state; any thread.
class RouteHandover {
public:
    // Emits the route, or holds it while the interface is not ready.
    void deliver(shell::App&, std::string route);
    // Marks the interface ready (for good) and hands over the route held, if any.
    std::optional<std::string> take_pending();

    // How the main window is brought forward before a route is opened; set once by the
    // start-up, before any route can arrive.
    void set_focus_main_window(std::function<void(shell::App&)>);
    void focus_main_window(shell::App&) const;

private:
    std::function<void(shell::App&)> m_focus_main_window;
    // Read before the slot's lock is taken: a route delivered while the interface is
    // taking the slot stays held until it asks again.
    std::atomic<bool> m_navigation_ready { false };
    std::mutex m_mutex;
    std::optional<std::string> m_pending;
};

RouteHandover& route_handover(shell::App&);

// Delivers a route to the interface (see RouteHandover).
void deliver_route(shell::App&, std::string route);

// Brings the main window forward, then delivers the route: a tray entry or a
// notification click that leads to a page.
void open_route(shell::App&, std::string route);

} // namespace zephrin::tray
