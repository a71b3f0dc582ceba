/*
 * Passes a route to the page, now or later. Before take_pending has been called, deliver keeps
 * just the latest route; that call sets the ready flag and returns the kept one, and later routes
 * are emitted as "tray:navigate". open_route runs the focus callback, if set, before delivering.
 */
#include "core/tray/route_handover.h"

#include "shell/app.h"

#include <nlohmann/json.hpp>

namespace zephrin::tray {

void RouteHandover::deliver(shell::App& app, std::string route)
{
    if (m_navigation_ready.load()) {
        app.emit("tray:navigate", OrderedJson(std::move(route)));
        return;
    }
    std::lock_guard lock(m_mutex);
    m_pending = std::move(route);
}

std::optional<std::string> RouteHandover::take_pending()
{
    m_navigation_ready.store(true);
    std::lock_guard lock(m_mutex);
    // Empties the slot, so the same route is not handed out twice.
    return std::exchange(m_pending, std::nullopt);
}

void RouteHandover::set_focus_main_window(std::function<void(shell::App&)> focus)
{
    m_focus_main_window = std::move(focus);
}

void RouteHandover::focus_main_window(shell::App& app) const
{
    if (m_focus_main_window)
        m_focus_main_window(app);
}

RouteHandover& route_handover(shell::App& app)
{
    if (auto existing = app.state<RouteHandover>())
        return *existing;
    app.manage(std::make_shared<RouteHandover>());
    return *app.state<RouteHandover>();
}

void deliver_route(shell::App& app, std::string route) { route_handover(app).deliver(app, std::move(route)); }

void open_route(shell::App& app, std::string route)
{
    auto& handover = route_handover(app);
    handover.focus_main_window(app);
    handover.deliver(app, std::move(route));
}

} // namespace zephrin::tray
