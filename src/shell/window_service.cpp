#include "shell/window_service.h"

#include "shell/app.h"

namespace zephrin::shell {

WindowService& window_service(App& app) { return app.backend().window_service(app); }

std::optional<Monitor> primary_monitor(WindowService& service)
{
    auto monitors = service.monitors();
    for (auto const& monitor : monitors) {
        if (monitor.primary)
            return monitor;
    }
    if (monitors.empty())
        return std::nullopt;
    return monitors.front();
}

} // namespace zephrin::shell
