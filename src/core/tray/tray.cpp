#include "core/tray/tray.h"

#include "shell/app.h"

#include <nlohmann/json.hpp>

namespace zephrin::tray {

ErrorOr<void> Tray::click(shell::App& app, std::string_view item) const
{
    for (auto const& entry : m_items) {
        if (entry.text == item) {
            entry.action(app);
            return {};
        }
    }
    return make_error("the tray menu has no item " + std::string(item));
}

ErrorOr<std::shared_ptr<Tray>> build_tray(shell::App& app, std::string tooltip)
{
    app.add_control("tray_click", [&app](Json const& line) -> ErrorOr<Json> {
        auto tray = app.state<Tray>();
        if (!tray)
            return make_error("there is no tray");
        auto item = line.find("item");
        if (item == line.end() || !item->is_string())
            return make_error("\"item\" must be a text");
        TRY(tray->click(app, item->get<std::string>()));
        return Json();
    });

    if (!app.backend().tray_available())
        return make_error("no status notifier host is available");
    std::vector<TrayItem> items;
    // Quitting from the tray goes through the ordered shutdown like any exit request.
    items.push_back({ std::string(QUIT_ITEM), [](shell::App& app) { app.request_exit(0); } });
    auto tray = std::make_shared<Tray>(std::move(tooltip), std::move(items));
    // FIXME: the desktop backend shows the icon and menu once it has a tray surface;
    // the edition's icon variant and the further menu items come with the widgets.
    app.manage(tray);
    return tray;
}

} // namespace zephrin::tray
